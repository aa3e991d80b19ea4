// Small tools of the output's files: names beside the output, descriptors,
// whole writes and syncs, and the removal of a killed run's folder.
#include "command/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "command/interruption.h"

namespace command {
namespace {

// Room for the suffixes beside a file name of up to NAME_MAX bytes.
constexpr size_t kMaxKeptName = 200;

}  // namespace

std::string errno_text(int error) {
    return std::strerror(error);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string in_folder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// FNV-1a: a short digest of a name, or of the end of a revision.
uint64_t fnv1a(const char* bytes, size_t count, uint64_t digest) {
    for (size_t i = 0; i < count; ++i)
        digest = (digest ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    return digest;
}

// The output's name as the prefix of the files beside it: long names keep their
// start and a digest of the whole, so that ".NAME.vr8pdf-new-XXXXXX" still fits.
std::string kept_name(const std::string& name) {
    if (name.size() <= kMaxKeptName) return name;
    const uint64_t digest = fnv1a(name.data(), name.size());
    char hex[17];
    (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return name.substr(0, kMaxKeptName - 17) + "~" + hex;
}

std::string beside(const OutputPlace& place, const char* suffix) {
    return in_folder(place.folder, "." + kept_name(place.name) + ".vr8pdf-" + suffix);
}

std::string scratch_prefix(const OutputPlace& place) {
    return "." + kept_name(place.name) + ".vr8pdf-new-";
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool write_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        // An interruption ends a write to a reader that has stopped reading.
        if (put < 0 && errno == EINTR && !interrupted()) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

bool sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void pause_briefly(long milliseconds) {
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        if (interrupted()) return;
    }
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// Removes the folder `name` in the folder open as `parent` when it is one that
// vr8pdf made there and a killed run left: a folder of the running user's that
// nobody else may enter (as mkdtemp makes it), holding nothing but a regular
// file named `ours`. Anything else is left alone: a symbolic link or another
// user's folder planted under a name of ours, or a folder of the user's own
// that another member of a shared folder renamed to such a name, whose files
// must not go. Everything happens through descriptors, so that no name can be
// swapped for a link meanwhile. Empty when removed, else why not.
std::string remove_own_folder(int parent, const std::string& name, const std::string& ours) {
    Descriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ELOOP || errno == ENOTDIR ? "it is not a folder (a symbolic link or a file)"
                                                  : "it cannot be opened: " + errno_text(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return "it cannot be looked at: " + errno_text(errno);
    if (!S_ISDIR(status.st_mode)) return "it is not a folder";
    if (status.st_uid != ::geteuid())
        return "it belongs to " + user_name(status.st_uid) + ", not to you";
    if ((status.st_mode & 077) != 0)
        return "others may enter it, and vr8pdf makes its folders for its own user alone";

    const int listing = ::dup(fd.get());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        return "it cannot be read: " + errno_text(errno);
    }
    std::vector<std::string> foreign;
    bool holdsOurs = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string inside = entry->d_name;
        if (inside == "." || inside == "..") continue;
        if (inside == ours)
            holdsOurs = true;
        else
            foreign.push_back(inside);
    }
    ::closedir(dir);
    if (!foreign.empty()) {
        std::sort(foreign.begin(), foreign.end());
        return "it holds " + foreign.front() +
               (foreign.size() > 1 ? " and " + std::to_string(foreign.size() - 1) + " more" : "") +
               ", which vr8pdf does not put there";
    }
    if (holdsOurs) {
        struct stat inside {};
        if (::fstatat(fd.get(), ours.c_str(), &inside, AT_SYMLINK_NOFOLLOW) != 0)
            return "it cannot be looked at: " + errno_text(errno);
        if (!S_ISREG(inside.st_mode))
            return "its " + ours + " is not a file, and vr8pdf puts only a file there";
        if (::unlinkat(fd.get(), ours.c_str(), 0) != 0 && errno != ENOENT)
            return "it cannot be removed: " + errno_text(errno);
    }
    // Whatever was put in meanwhile keeps the folder (ENOTEMPTY): it is not ours.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        return "it cannot be removed: " + errno_text(errno);
    return "";
}

}  // namespace command
