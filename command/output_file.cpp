// The output file around the exports: where it is, its lock, and new files that
// replace it only once they are complete and on disk.
#include "command/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "command/file_tools.h"
#include "command/interruption.h"
#include "command/output_facts.h"
#include "host/host.h"

namespace command {
namespace {

constexpr int kMaxLinkHops = 40;
// Names that change under the lock's every try, with no other run holding it in
// between, are not another vr8pdf run at work: after this many the lock gives up.
constexpr int kMaxLockRaces = 1000;

// ---- Who holds a lock ---------------------------------------------------------------

struct LockHolder {
    std::string pid;      // empty: not known
    std::string program;  // its name, as far as it can be read
};

// The process that holds a flock on the file `held`, as /proc/locks shows it
// ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"), and its program's name;
// nothing when it cannot be known (the holder let go meanwhile, no /proc).
LockHolder lock_holder(const struct stat& held) {
    std::ifstream locks("/proc/locks");
    char device[64];
    (void)std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(held.st_dev),
                        minor(held.st_dev), static_cast<unsigned long long>(held.st_ino));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string id, kind, mode, access, pid, where;
        words >> id >> kind;
        if (kind != "FLOCK") continue;  // "->" marks a waiter
        words >> mode >> access >> pid >> where;
        if (where != device || pid.empty() || pid[0] == '-') continue;
        LockHolder holder{pid, ""};
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, holder.program);
        return holder;
    }
    return {};
}

bool held_by_vr8pdf(const LockHolder& holder) {
    return holder.pid.empty() || holder.program.rfind("vr8pdf", 0) == 0;
}

// "another vr8pdf run (process 4242)", "another program, flock (process 4242)",
// or as little as is known.
std::string describe_holder(const LockHolder& holder) {
    if (holder.pid.empty()) return "another vr8pdf run or another program";
    const std::string process = "process " + holder.pid;
    if (held_by_vr8pdf(holder)) return "another vr8pdf run (" + process + ")";
    return "another program, " +
           (holder.program.empty() ? process : holder.program + " (" + process + ")");
}

// Why the lock file beside an output that does not exist yet cannot be opened,
// when the reason is a name that someone else put there.
std::string lock_file_obstacle(const std::string& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return "";
    if (S_ISLNK(named.st_mode))
        return path + " is a symbolic link of " + user_name(named.st_uid) +
               ", not a lock file of vr8pdf's; it is left alone (remove it to write the file)";
    if (named.st_uid != ::geteuid())
        return path + ", the lock file vr8pdf takes for it, belongs to " + user_name(named.st_uid) +
               ", not to you, and you may not open it (a run of theirs may be writing the file, or "
               "they put it there); it is left alone";
    return "";
}

// A lock file that nobody holds is a killed run's; one that is held belongs to a
// run that will remove it itself.
void remove_idle_lock_file(const OutputPlace& place) {
    const std::string path = beside(place, "lock");
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(held, named))
        ::unlink(path.c_str());
}

std::string busy_message(const struct stat& held) {
    const LockHolder holder = lock_holder(held);
    if (held_by_vr8pdf(holder))
        return "is being written by " + describe_holder(holder) + " (--no-wait)";
    return "is locked by " + describe_holder(holder) + " (--no-wait)";
}

std::string waiting_message(const struct stat& held) {
    const LockHolder holder = lock_holder(held);
    if (held_by_vr8pdf(holder))
        return "waiting for " + describe_holder(holder) + " to finish with it";
    return "waiting for " + describe_holder(holder) + ", which holds a lock on it, to let it go";
}

// The link is followed here, not by the kernel, so its rule for links in sticky
// folders that anyone may write (/tmp) is applied here too, whatever
// fs.protected_symlinks says: such a link is followed only for its owner or the
// folder's. Another user's link there may lead to any file of the running user's.
std::string protected_link_obstacle(const std::string& link, const struct stat& status) {
    const std::string folder = folder_of(link);
    struct stat holder {};
    if (::stat(folder.c_str(), &holder) != 0) return "";
    const bool openToAll = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    if (!openToAll || status.st_uid == ::geteuid() || status.st_uid == holder.st_uid) return "";
    return "the symbolic link " + link + " belongs to " + user_name(status.st_uid) +
           " and lies in " + folder +
           ", a sticky folder that anyone may write: vr8pdf follows such a link only for its owner "
           "or the folder's";
}

}  // namespace

// ---- Standard descriptors -----------------------------------------------------------

void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        // The lowest free number is this one; anything else is no use.
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

int above_standard_descriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return moved;
}

// ---- Where the output is ------------------------------------------------------------

bool resolve_output(const std::string& output, OutputPlace& place, std::string& error,
                    bool followLink) {
    place.shown = output;
    std::string path = output;
    for (int hop = 0;; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
        if (!followLink) {
            error = "a symbolic link, not followed: left alone, not written";
            return false;
        }
        if (hop == kMaxLinkHops) {
            error = "too many levels of symbolic links";
            return false;
        }
        error = protected_link_obstacle(path, status);
        if (!error.empty()) return false;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            error = "cannot follow the symbolic link: " + errno_text(errno);
            return false;
        }
        target.resize(static_cast<size_t>(length));
        // A relative link is relative to the folder that holds it.
        path = target[0] == '/' ? target : in_folder(folder_of(path), target);
    }
    place.path = path;
    place.folder = folder_of(path);
    place.name = name_of(path);
    if (place.name.empty() || place.name == "." || place.name == "..") {
        struct stat status {};
        error = ::stat(path.c_str(), &status) == 0 ? "is a folder" : "names a folder, not a file";
        return false;
    }
    return true;
}

std::string folder_obstacle(const OutputPlace& place) {
    struct stat status {};
    if (::stat(place.folder.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? "" : place.folder + " is not a folder";
    // ENOTDIR: a file stands where one of the folders above it should be.
    if (errno == ENOENT || errno == ENOTDIR)
        return "the folder " + place.folder + " does not exist";
    return "";
}

std::string special_file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

bool sync_folder(const std::string& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && sync_descriptor(fd.get());
}

// ---- The lock -----------------------------------------------------------------------

OutputLock::~OutputLock() {
    release();
}

void OutputLock::release() {
    if (fd_ < 0) return;
    if (!lockFile_.empty()) {
        // Unlinked while still held: a run waiting on it finds that the name no
        // longer leads to what it locked, and starts again.
        struct stat named {};
        if (::lstat(lockFile_.c_str(), &named) == 0 && same_file(named, status_))
            ::unlink(lockFile_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
    lockFile_.clear();
    onOutput_ = false;
}

namespace {

// "is a folder, not a file vr8pdf can write", ...
std::string not_a_writable_file(mode_t mode) {
    return "is " + special_file_kind(mode) + ", not a file vr8pdf can write";
}

// Whether the output exists, or why no lock can be had on its name: it cannot be
// looked at, or it is no regular file.
std::optional<LockResult> look_at_output(const OutputPlace& place, bool& exists,
                                         std::string& error) {
    struct stat named {};
    exists = ::lstat(place.path.c_str(), &named) == 0;
    if (!exists && errno != ENOENT) {
        const int failure = errno;
        error = folder_obstacle(place);
        if (!error.empty()) return LockResult::NoFolder;
        error = "cannot look at it: " + errno_text(failure);
        return LockResult::Failed;
    }
    if (exists && !S_ISREG(named.st_mode)) {
        error = not_a_writable_file(named.st_mode);
        return LockResult::Failed;
    }
    return std::nullopt;
}

// O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it does not
// wait for a writer; fstat then tells.
int open_to_lock(const std::string& path, bool exists) {
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int opened = exists ? ::open(path.c_str(), O_RDWR | flags)
                        : ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600);
    // A file this run may not write can still be locked, and replaced.
    if (opened < 0 && exists && (errno == EACCES || errno == EROFS))
        opened = ::open(path.c_str(), O_RDONLY | flags);
    return above_standard_descriptors(opened);
}

// What one try locks: the output when it exists, else the lock file beside it,
// opened (or created) as the try begins; errno tells why it could not be.
struct LockCandidate {
    LockCandidate(const OutputPlace& place, bool exists)
        : onOutput(exists),
          path(exists ? place.path : beside(place, "lock")),
          fd(open_to_lock(path, exists)) {}

    bool onOutput;
    std::string path;
    Descriptor fd;
    struct stat held {};
};

std::string open_failure(const OutputPlace& place, const LockCandidate& candidate, int failure) {
    if (candidate.onOutput) return "cannot open: " + errno_text(failure);
    std::string obstacle = lock_file_obstacle(candidate.path);
    if (!obstacle.empty()) return obstacle;
    return "cannot create a file in " + place.folder + ": " + errno_text(failure);
}

// The name must still lead to what was locked: an earlier holder may have
// renamed a new file over the output or removed the lock file. A lock file whose
// output appeared meanwhile is removed.
bool still_named(const OutputPlace& place, const LockCandidate& candidate) {
    struct stat now {};
    const bool stillThere =
        ::lstat(candidate.path.c_str(), &now) == 0 && same_file(now, candidate.held);
    const bool outputStillAbsent =
        candidate.onOutput || (::lstat(place.path.c_str(), &now) != 0 && errno == ENOENT);
    if (stillThere && outputStillAbsent) return true;
    if (stillThere && !candidate.onOutput) ::unlink(candidate.path.c_str());
    return false;
}

// Another run holds the lock: said once, then polled rather than blocked on, so
// that an interruption ends the wait.
struct LockWait {
    void pause(Console& console, const OutputPlace& place, const struct stat& held) {
        if (!said) {
            console.notice(place.shown + ": " + waiting_message(held));
            said = true;
        }
        pause_briefly(milliseconds);
        milliseconds = std::min(milliseconds * 2, 50L);
    }

    bool said = false;
    long milliseconds = 1;
};

// Something changed the names between two steps: another run came or went, and
// the lock is tried again, or the folder went away, and it is not.
struct LockRaces {
    std::optional<LockResult> end(const OutputPlace& place, std::string& error) {
        error = folder_obstacle(place);
        if (!error.empty()) return LockResult::NoFolder;
        if (++count < kMaxLockRaces) return std::nullopt;
        error = "keeps changing while vr8pdf tries to lock it";
        return LockResult::Failed;
    }

    int count = 0;  // since the last wait for another run
};

}  // namespace

LockResult OutputLock::acquire(const OutputPlace& place, bool wait, Console& console,
                               std::string& error, const std::function<bool()>& stopAsked) {
    release();
    LockWait waiting;
    LockRaces races;
    for (;;) {
        if (stopAsked()) return LockResult::Interrupted;
        bool exists = false;
        if (const auto refused = look_at_output(place, exists, error)) return *refused;
        LockCandidate candidate(place, exists);
        if (candidate.fd.get() < 0) {
            if (errno != ENOENT) {
                error = open_failure(place, candidate, errno);
                return LockResult::Failed;
            }
            // Gone meanwhile.
            if (const auto end = races.end(place, error)) return *end;
            continue;
        }
        if (::fstat(candidate.fd.get(), &candidate.held) != 0 || !S_ISREG(candidate.held.st_mode)) {
            error = not_a_writable_file(candidate.held.st_mode);
            return LockResult::Failed;
        }
        if (::flock(candidate.fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = "cannot lock: " + errno_text(errno);
                return LockResult::Failed;
            }
            if (!wait) {
                error = busy_message(candidate.held);
                return LockResult::Busy;
            }
            races.count = 0;
            waiting.pause(console, place, candidate.held);
            continue;
        }
        if (!still_named(place, candidate)) {
            if (const auto end = races.end(place, error)) return *end;
            continue;
        }
        fd_ = candidate.fd.release();
        onOutput_ = exists;
        lockFile_ = exists ? std::string() : candidate.path;
        status_ = candidate.held;
        if (exists) remove_idle_lock_file(place);
        return LockResult::Locked;
    }
}

}  // namespace command
