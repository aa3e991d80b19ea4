// New files that replace the output only once they are complete and on disk, and
// the temporary folders of standard output that killed runs left behind.
#include "command/scratch_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command/file_tools.h"
#include "command/output_file.h"
#include "host/host.h"

namespace command {
namespace {

// ---- Temporary files of standard output ------------------------------------------

constexpr const char* kStandardOutputPrefix = "vr8pdf-stdout-";
// The one file in such a folder.
constexpr const char* kStandardOutputName = "output.pdf";

std::string temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// "vr8pdf-stdout-PID-XXXXXX": the process id of the run that made it.
bool made_by_process(const std::string& name, pid_t& pid) {
    const std::string prefix = kStandardOutputPrefix;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || name.size() != dash + 7) return false;
    long number = 0;
    for (size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || number > 99999999) return false;
        number = number * 10 + (name[i] - '0');
    }
    pid = static_cast<pid_t>(number);
    return true;
}

// The folders of killed runs that wrote standard output: the running user's,
// made by a process that is gone, and locked by nobody (a running one holds a
// lock on its folder from the moment it made it to its end).
void remove_killed_standard_output_folders(const std::string& temporary) {
    Descriptor folder(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return;
    const std::vector<std::string> names = names_in(folder.get(), [](const std::string& name) {
        pid_t pid = 0;
        return made_by_process(name, pid) && pid != ::getpid() && ::kill(pid, 0) != 0 &&
               errno == ESRCH;
    });
    for (const std::string& name : names) {
        Descriptor leftover(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (leftover.get() < 0 || ::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0) continue;
        remove_own_folder(folder.get(), name, kStandardOutputName);
    }
}

}  // namespace

// ---- A new file ---------------------------------------------------------------------

namespace {

// The new file takes the old one's owner and group where the running user may
// give them (root: any; others: a group of their own), then its mode, which a
// change of owner would have cut.
void keep_owner_and_mode(int fd, const struct stat& previous) {
    if (::fchown(fd, previous.st_uid, previous.st_gid) != 0)
        ::fchown(fd, static_cast<uid_t>(-1), previous.st_gid);
    ::fchmod(fd, previous.st_mode & 07777);
}

// The path by which the plug-in reaches `name` in the folder open as `fd`:
// through the descriptor itself where /proc shows it, so that a rename of the
// folder cannot send a later open of the file elsewhere; else by the folder's
// name.
std::string path_through_descriptor(int fd, const struct stat& folder, const std::string& named,
                                    const std::string& name) {
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    struct stat seen {};
    if (::stat(through.c_str(), &seen) == 0 && same_file(seen, folder))
        return in_folder(through, name);
    return in_folder(named, name);
}

bool holds_nothing(int folder) {
    return names_in(folder, [](const std::string& name) { return name != "." && name != ".."; })
        .empty();
}

}  // namespace

ScratchFile::~ScratchFile() {
    remove_what_was_made();
}

void ScratchFile::remove_what_was_made() {
    if (folderFd_ < 0) return;
    // The folder is this run's and nobody else may enter it: what is in it under
    // the file's name is the file the plug-in wrote.
    ::unlinkat(folderFd_, fileName_.c_str(), 0);
    Descriptor parent(::open(folder_of(folder_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    const std::string name = name_of(folder_);
    // A folder renamed away is left where it went; whatever took its name is
    // not this run's. Should the name change between the look and the removal,
    // only an empty folder can go (ENOTEMPTY).
    if (parent.get() >= 0 &&
        ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(named.st_mode) && same_file(named, folderStatus_))
        ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    ::close(folderFd_);
    folderFd_ = -1;
}

// The folder mkdtemp just made, opened: still a folder of the running user's
// alone and still empty, else another one took its name at once, and neither is
// touched.
bool ScratchFile::hold_folder(const std::string& made, const std::string& fileName,
                              std::string& error) {
    Descriptor fd(above_standard_descriptors(
        ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        error = errno_text(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0 ||
        !holds_nothing(fd.get())) {
        error = "the folder " + made + " that vr8pdf made was replaced at once; it is left alone";
        return false;
    }
    folderFd_ = fd.release();
    folderStatus_ = status;
    folder_ = made;
    fileName_ = fileName;
    file_ = path_through_descriptor(folderFd_, status, made, fileName);
    return true;
}

bool ScratchFile::make_beside(const OutputPlace& place, std::string& error) {
    std::string pattern = in_folder(place.folder, scratch_prefix(place) + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a temporary file beside it: " + errno_text(errno);
        return false;
    }
    if (!hold_folder(pattern, place.name, error)) {
        error = "cannot make a temporary file beside it: " + error;
        return false;
    }
    return true;
}

bool ScratchFile::make_temporary(std::string& error) {
    const std::string temporary = temporary_folder();
    remove_killed_standard_output_folders(temporary);
    std::string pattern =
        in_folder(temporary, kStandardOutputPrefix + std::to_string(::getpid()) + "-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a temporary file: " + errno_text(errno);
        return false;
    }
    if (!hold_folder(pattern, kStandardOutputName, error)) {
        error = "cannot make a temporary file: " + error;
        return false;
    }
    // Held until the folder is removed: a later run leaves a locked folder alone.
    ::flock(folderFd_, LOCK_EX | LOCK_NB);
    return true;
}

bool ScratchFile::commit(const OutputPlace& place, const struct stat* previous,
                         std::string& error) {
    {
        Descriptor fd(::openat(folderFd_, fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || !sync_descriptor(fd.get())) {
            error = "cannot write the new file to disk: " + errno_text(errno);
            return false;
        }
        if (previous != nullptr) keep_owner_and_mode(fd.get(), *previous);
    }
    host::crash_point();
    if (::renameat(folderFd_, fileName_.c_str(), AT_FDCWD, place.path.c_str()) != 0) {
        error = "cannot put the new file in its place: " + errno_text(errno);
        return false;
    }
    host::crash_point();
    sync_folder(place.folder);
    host::crash_point();
    return true;
}

bool ScratchFile::copy_to_standard_output(std::string& error) {
    Descriptor fd(::openat(folderFd_, fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        error = "cannot read the new file: " + errno_text(errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read the new file: " + errno_text(errno);
            return false;
        }
        if (got == 0) return true;
        if (!write_all(STDOUT_FILENO, buffer.data(), static_cast<size_t>(got))) {
            error = "cannot write to standard output: " + errno_text(errno);
            return false;
        }
    }
}

}  // namespace command
