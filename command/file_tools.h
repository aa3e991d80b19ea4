// Small tools that the output's files share: names beside the output,
// descriptors, whole writes and syncs, and the removal of a killed run's folder.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command/output_place.h"

namespace command {

// The system's text for `error`.
std::string errno_text(int error);

// The folder part and the name part of `path`, and a name put in a folder.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);
std::string in_folder(const std::string& folder, const std::string& name);

// FNV-1a: a short digest of a name, or of the end of a revision.
uint64_t fnv1a(const char* bytes, size_t count, uint64_t digest = 14695981039346656037ull);

// The output's name as the prefix of the files beside it: long names keep their
// start and a digest of the whole, so that ".NAME.vr8pdf-new-XXXXXX" still fits.
std::string kept_name(const std::string& name);

// The name of one of vr8pdf's files beside the output, and the start of the
// names of its scratch folders there.
std::string beside(const OutputPlace& place, const char* suffix);
std::string scratch_prefix(const OutputPlace& place);

// Device and inode agree.
bool same_file(const struct stat& a, const struct stat& b);

// Every byte written, and the file made durable, through interruptions;
// false with errno set.
bool write_all(int fd, const char* bytes, size_t count);
bool sync_descriptor(int fd);

// A short wait that an interruption ends early.
void pause_briefly(long milliseconds);

// A user as messages name one: the login name and the uid.
std::string user_name(uid_t uid);

// Removes the folder `name` in the folder open as `parent` when it is one that
// vr8pdf made there and a killed run left: a folder of the running user's that
// nobody else may enter (as mkdtemp makes it), holding nothing but a regular
// file named `ours`. Anything else is left alone: a symbolic link or another
// user's folder planted under a name of ours, or a folder of the user's own
// that another member of a shared folder renamed to such a name, whose files
// must not go. Everything happens through descriptors, so that no name can be
// swapped for a link meanwhile. Empty when removed, else why not.
std::string remove_own_folder(int parent, const std::string& name, const std::string& ours);

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The names in `folder` that `wanted` picks.
template <typename Wanted>
std::vector<std::string> names_in(int folder, Wanted wanted) {
    std::vector<std::string> found;
    const int listing = ::dup(folder);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        return found;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (wanted(name)) found.push_back(name);
    }
    ::closedir(dir);
    return found;
}

}  // namespace command
