// What an update of an output relies on: the output's state before a page, put
// back when the page fails, and the journal that keeps each complete page of an
// update in place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "command/output_place.h"
#include "command/undo_record.h"
#include "host/host.h"

namespace command {

// An update in place, page by page: after each complete page the file is a
// complete revision, made durable and recorded as the length that a kill rolls
// back to, so that a kill loses only the page in progress.
class UpdateJournal {
public:
    UpdateJournal(const OutputPlace& place, int fd) : place_(place), fd_(fd) {
        if (::fstat(fd, &locked_) != 0) failure_ = std::strerror(errno);
    }

    // Without the output's identity the journal cannot tell a replaced file from
    // the one it keeps: the reason, empty when it can.
    const std::string& failure() const { return failure_; }

    // Once a page is complete: false with a message when it cannot be kept.
    bool page_done(std::string& error) const {
        struct stat status {};
        if (::fsync(fd_) != 0 || ::fstat(fd_, &status) != 0) {
            error = std::string("cannot write the update to disk: ") + std::strerror(errno);
            return false;
        }
        host::crash_point();
        return write_undo_record(place_, fd_, static_cast<uint64_t>(status.st_size), error);
    }

    // Editors and file synchronisers save a file by writing a new one and
    // renaming it over the old: the output's name then leads to another file than
    // the one this run holds.
    bool replaced() const {
        struct stat named {};
        return ::stat(place_.path.c_str(), &named) != 0 || named.st_dev != locked_.st_dev ||
               named.st_ino != locked_.st_ino;
    }

private:
    const OutputPlace& place_;
    int fd_;
    struct stat locked_ {};
    std::string failure_;
};

// The name by which the plug-in opens the output of an update: the locked file
// itself through /proc, whatever its name leads to meanwhile; its path where
// /proc does not show it.
std::string locked_file_name(int fd, const std::string& path);

struct OutputMark {
    bool known = false;  // the state could be found out
    bool existed = false;
    off_t length = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

OutputMark mark_output(const std::string& path);

struct Restored {
    bool clean = false;  // the file is as it was before the page
    std::string text;    // what was done, as the end of a message line
};

// Only bytes that this run's page added are ever removed: the lock keeps other
// runs out, and the file must still be the one marked.
Restored restore_output(const std::string& path, const OutputMark& mark);

}  // namespace command
