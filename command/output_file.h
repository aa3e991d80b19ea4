// The output file of a document, around the plug-in's exports: where it really
// is, the lock that keeps other vr8pdf runs out while one writes it, and the new
// file that replaces it only once complete (the record beside it that undoes an
// interrupted update: undo_record.h).
//
// Files beside OUTPUT (NAME is the output's file name, shortened when long):
//   .NAME.vr8pdf-lock        the lock of an output that does not exist yet
//   .NAME.vr8pdf-undo        the output's length and identity before an update
//   .NAME.vr8pdf-undo-next   the next undo record, until it is renamed over it
//   .NAME.vr8pdf-new-XXXXXX/ a folder holding the new file until it is renamed
// A run that is killed leaves them behind; the next run on the same output finds
// them under the lock and undoes or removes them before anything else, when they
// are the running user's: a name of this kind that another user planted is left
// alone and named.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "command/console.h"
#include "command/output_place.h"

namespace command {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, the wrong
// way round (standard input for writing, the others for reading) so that using
// one fails as on a closed descriptor: the next file opened would take its
// number, and what the program prints would go into that file. Called first.
void open_closed_standard_descriptors();

// `fd` itself, or when it is 0, 1 or 2 a copy numbered above them (close-on-exec)
// with `fd` closed: a file the command writes never shares a number with what it
// prints, whoever started it. -1 when `fd` is -1 or no copy can be made.
int above_standard_descriptors(int fd);

// False with a message when a chain of symbolic links cannot be followed, or
// without `followLink` when the output is a symbolic link. Past this point every
// step opens the output's name without following a link (O_NOFOLLOW, lstat) or
// renames over it, so a link that appears there later is refused as well.
bool resolve_output(const std::string& output, OutputPlace& place, std::string& error,
                    bool followLink = true);

// Why the folder that is to hold the output cannot ("the folder no/such does not
// exist"); empty when it is a folder, or when only a later step can tell.
std::string folder_obstacle(const OutputPlace& place);

// "a folder", "a FIFO (named pipe)", ... for what is not a regular file; empty for
// a regular file.
std::string special_file_kind(mode_t mode);

bool sync_folder(const std::string& folder);

// ---- The lock -------------------------------------------------------------------

// NoFolder: the folder of the output is not there (any more).
enum class LockResult { Locked, Busy, Failed, NoFolder, Interrupted };

// An exclusive advisory lock (flock) that every vr8pdf run takes before it reads
// the output: on the output itself when it exists, else on a lock file beside
// it. Held until the output is closed, cut back or renamed; other runs wait.
class OutputLock {
public:
    OutputLock() = default;
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;
    ~OutputLock();

    // With `wait`, a run that finds the lock taken says so once and waits for
    // it, until `stopAsked` says to stop (Interrupted); without, it returns Busy
    // at once. Failed, NoFolder and Busy come with a message.
    LockResult acquire(const OutputPlace& place, bool wait, Console& console, std::string& error,
                       const std::function<bool()>& stopAsked);

    // The output open (read and write, or read only), when it existed at the
    // time it was locked; -1 when the lock is the lock file's.
    int output_fd() const { return onOutput_ ? fd_ : -1; }
    const struct stat& output_status() const { return status_; }

private:
    void release();

    int fd_ = -1;
    bool onOutput_ = false;
    std::string lockFile_;  // unlinked on release when the lock is the lock file's
    struct stat status_ {};
};

}  // namespace command
