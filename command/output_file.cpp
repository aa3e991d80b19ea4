// The output file around the exports: its lock, its undo record, and new files
// that replace it only once they are complete and on disk.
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

#include "command/interruption.h"
#include "command/output_facts.h"
#include "host/host.h"

namespace command {
namespace {

constexpr int kMaxLinkHops = 40;
// Names that change under the lock's every try, with no other run holding it in
// between, are not another vr8pdf run at work: after this many the lock gives up.
constexpr int kMaxLockRaces = 1000;
// Room for the suffixes beside a file name of up to NAME_MAX bytes.
constexpr size_t kMaxKeptName = 200;
constexpr const char* kUndoMagic = "vr8pdf undo 2";
// Written by earlier versions: no birth time and no digest of the revision's end.
constexpr const char* kUndoMagicV1 = "vr8pdf undo 1";
constexpr const char* kUndoSuffix = ".vr8pdf-undo";
// The digest of the last bytes of a revision covers its last trailer.
constexpr uint64_t kTailDigestBytes = 200;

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
uint64_t fnv1a(const char* bytes, size_t count, uint64_t digest = 14695981039346656037ull) {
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
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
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

// ---- The undo record ------------------------------------------------------------

// What names one file: its device and inode, and its birth time, since a file
// system hands a removed file's inode number to the next file it makes. 0 when
// the file system keeps no birth time.
struct FileIdentity {
    uint64_t device = 0, inode = 0, born = 0;
    uid_t owner = 0;
};

bool identify(int fd, FileIdentity& identity) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    identity.owner = status.st_uid;
    identity.born = 0;
    struct statx extended {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 &&
        (extended.stx_mask & STATX_BTIME) != 0)
        identity.born = static_cast<uint64_t>(extended.stx_btime.tv_sec) * 1000000000u +
                        extended.stx_btime.tv_nsec;
    return true;
}

// A digest of the bytes that end the revision `length` bytes long: its last
// trailer, with the document's identifier, differs from any other file's.
bool tail_digest(int fd, uint64_t length, uint64_t& digest) {
    const size_t count = static_cast<size_t>(std::min(length, kTailDigestBytes));
    char bytes[kTailDigestBytes];
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, bytes + done, count - done, static_cast<off_t>(length - count + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    digest = fnv1a(bytes, count);
    return true;
}

struct UndoRecord {
    bool complete = false;
    bool hasTail = false;  // an earlier version's record has no birth time and digest
    uint64_t device = 0, inode = 0, born = 0, length = 0, tail = 0;
};

std::string undo_text(const FileIdentity& identity, uint64_t length, uint64_t tail) {
    return std::string(kUndoMagic) + "\ndevice " + std::to_string(identity.device) + "\ninode " +
           std::to_string(identity.inode) + "\nborn " + std::to_string(identity.born) +
           "\nlength " + std::to_string(length) + "\ntail " + std::to_string(tail) + "\nend\n";
}

bool read_field(const std::string& text, size_t& at, const char* name, uint64_t& value) {
    const std::string prefix = std::string(name) + " ";
    if (text.compare(at, prefix.size(), prefix) != 0) return false;
    at += prefix.size();
    const size_t end = text.find('\n', at);
    if (end == std::string::npos || end == at || end - at > 20) return false;
    uint64_t number = 0;
    for (size_t i = at; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    value = number;
    at = end + 1;
    return true;
}

// A record left incomplete holds nothing to undo: the update starts only once
// its record is on disk, and later records replace it whole (by a rename).
UndoRecord parse_undo_record(const std::string& text) {
    UndoRecord record;
    const std::string magic = std::string(kUndoMagic) + "\n";
    const std::string earlier = std::string(kUndoMagicV1) + "\n";
    size_t at = 0;
    if (text.compare(0, magic.size(), magic) == 0) {
        at = magic.size();
        record.hasTail = true;
        record.complete = read_field(text, at, "device", record.device) &&
                          read_field(text, at, "inode", record.inode) &&
                          read_field(text, at, "born", record.born) &&
                          read_field(text, at, "length", record.length) &&
                          read_field(text, at, "tail", record.tail);
    } else if (text.compare(0, earlier.size(), earlier) == 0) {
        at = earlier.size();
        record.complete = read_field(text, at, "device", record.device) &&
                          read_field(text, at, "inode", record.inode) &&
                          read_field(text, at, "length", record.length);
    }
    record.complete = record.complete && text.compare(at, std::string::npos, "end\n") == 0;
    return record;
}

// The text of a small regular file, and its owner; false when it cannot be
// opened as one (a symbolic link, a FIFO, absent).
bool read_small_file(const std::string& path, std::string& text, uid_t& owner) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    owner = status.st_uid;
    char buffer[256];
    text.clear();
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > 1024) break;  // no record of ours is this long
    }
    return true;
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// ---- Debris of killed runs ----------------------------------------------------------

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

// Only a run that holds the output's lock makes these folders, so under the lock
// each one of the running user's is a killed run's. What was done, as message
// parts.
std::vector<std::string> remove_scratch_debris(const OutputPlace& place) {
    std::vector<std::string> done;
    Descriptor folder(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return done;
    const std::string prefix = scratch_prefix(place);
    const std::vector<std::string> found = names_in(folder.get(), [&](const std::string& name) {
        return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
    });
    size_t removed = 0;
    for (const std::string& name : found) {
        const std::string problem = remove_own_folder(folder.get(), name, place.name);
        if (problem.empty())
            ++removed;
        else
            done.push_back("left " + in_folder(place.folder, name) + " alone: " + problem);
    }
    if (removed > 0)
        done.insert(done.begin(), "removed the unfinished new file of an interrupted run");
    return done;
}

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
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(held.st_dev), minor(held.st_dev),
                  static_cast<unsigned long long>(held.st_ino));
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

// A lock file that nobody holds is a killed run's; one that is held belongs to a
// run that will remove it itself.
void remove_idle_lock_file(const OutputPlace& place) {
    const std::string path = beside(place, "lock");
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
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

bool resolve_output(const std::string& output, OutputPlace& place, std::string& error) {
    place.shown = output;
    std::string path = output;
    for (int hop = 0;; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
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
    if (errno == ENOENT || errno == ENOTDIR) return "the folder " + place.folder + " does not exist";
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

OutputLock::~OutputLock() { release(); }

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

LockResult OutputLock::acquire(const OutputPlace& place, bool wait, Console& console,
                               std::string& error, const std::function<bool()>& stopAsked) {
    release();
    bool saidWaiting = false;
    long pause = 1;
    int races = 0;
    // Something changed the names between two steps: another run came or went,
    // and the lock is tried again, or the folder went away, and it is not.
    auto end_of_race = [&]() -> std::optional<LockResult> {
        error = folder_obstacle(place);
        if (!error.empty()) return LockResult::NoFolder;
        if (++races < kMaxLockRaces) return std::nullopt;
        error = "keeps changing while vr8pdf tries to lock it";
        return LockResult::Failed;
    };
    for (;;) {
        if (stopAsked()) return LockResult::Interrupted;
        struct stat named {};
        const bool exists = ::lstat(place.path.c_str(), &named) == 0;
        if (!exists && errno != ENOENT) {
            const int failure = errno;
            error = folder_obstacle(place);
            if (!error.empty()) return LockResult::NoFolder;
            error = "cannot look at it: " + errno_text(failure);
            return LockResult::Failed;
        }
        if (exists && !S_ISREG(named.st_mode)) {
            error = "is " + special_file_kind(named.st_mode) + ", not a file vr8pdf can write";
            return LockResult::Failed;
        }
        // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it
        // does not wait for a writer; fstat then tells.
        const std::string lockPath = exists ? place.path : beside(place, "lock");
        const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int opened = exists ? ::open(lockPath.c_str(), O_RDWR | flags)
                            : ::open(lockPath.c_str(), O_RDWR | O_CREAT | flags, 0600);
        // A file this run may not write can still be locked, and replaced.
        if (opened < 0 && exists && (errno == EACCES || errno == EROFS))
            opened = ::open(lockPath.c_str(), O_RDONLY | flags);
        Descriptor fd(above_standard_descriptors(opened));
        if (fd.get() < 0) {
            if (errno == ENOENT) {  // gone meanwhile
                if (const auto end = end_of_race()) return *end;
                continue;
            }
            const int failure = errno;
            const std::string obstacle = exists ? "" : lock_file_obstacle(lockPath);
            error = exists ? "cannot open: " + errno_text(failure)
                    : !obstacle.empty()
                        ? obstacle
                        : "cannot create a file in " + place.folder + ": " + errno_text(failure);
            return LockResult::Failed;
        }
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            error = "is " + special_file_kind(held.st_mode) + ", not a file vr8pdf can write";
            return LockResult::Failed;
        }

        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = "cannot lock: " + errno_text(errno);
                return LockResult::Failed;
            }
            if (!wait) {
                error = busy_message(held);
                return LockResult::Busy;
            }
            races = 0;
            if (!saidWaiting) {
                console.notice(place.shown + ": " + waiting_message(held));
                saidWaiting = true;
            }
            // Polled rather than blocked on, so that an interruption ends the wait.
            pause_briefly(pause);
            pause = std::min(pause * 2, 50L);
            continue;
        }

        // The name must still lead to what was locked: an earlier holder may have
        // renamed a new file over the output or removed the lock file.
        struct stat now {};
        const bool stillThere = ::lstat(lockPath.c_str(), &now) == 0 && same_file(now, held);
        const bool outputStillAbsent =
            exists || (::lstat(place.path.c_str(), &now) != 0 && errno == ENOENT);
        if (!stillThere || !outputStillAbsent) {
            if (stillThere && !exists) ::unlink(lockPath.c_str());
            if (const auto end = end_of_race()) return *end;
            continue;
        }
        fd_ = fd.release();
        onOutput_ = exists;
        lockFile_ = exists ? std::string() : lockPath;
        status_ = held;
        if (exists) remove_idle_lock_file(place);
        return LockResult::Locked;
    }
}

// ---- Undoing an interrupted update --------------------------------------------------

bool write_undo_record(const OutputPlace& place, int fd, uint64_t length, std::string& error) {
    const std::string path = beside(place, "undo");
    const std::string next = beside(place, "undo-next");
    FileIdentity identity;
    uint64_t tail = 0;
    if (!identify(fd, identity) || !tail_digest(fd, length, tail)) {
        error =
            "cannot write the record that undoes an interrupted update: the file cannot be read: " +
            errno_text(errno);
        return false;
    }
    const std::string text = undo_text(identity, length, tail);
    // A record is made whole under another name and then renamed over the last
    // one, so that a kill leaves one or the other, never half of one.
    ::unlink(next.c_str());
    Descriptor out(above_standard_descriptors(
        ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)));
    if (out.get() < 0) {
        error = "cannot write the record that undoes an interrupted update in " + place.folder +
                ": " + errno_text(errno);
        return false;
    }
    host::crash_point();
    bool written = write_all(out.get(), text.data(), text.size()) && sync_descriptor(out.get());
    int failure = errno;
    if (written && ::rename(next.c_str(), path.c_str()) != 0) {
        written = false;
        failure = errno;
    }
    if (!written || !sync_folder(place.folder)) {
        error = "cannot write the record that undoes an interrupted update: " +
                errno_text(written ? errno : failure);
        ::unlink(next.c_str());
        return false;
    }
    host::crash_point();
    return true;
}

bool undo_record_beside(const OutputPlace& place) {
    struct stat status {};
    return ::lstat(beside(place, "undo").c_str(), &status) == 0;
}

bool remove_undo_record(const OutputPlace& place, std::string& error) {
    const std::string path = beside(place, "undo");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path + ": " + errno_text(errno);
        return false;
    }
    sync_folder(place.folder);
    host::crash_point();
    return true;
}

namespace {

// A record being written when a run was killed, under its temporary name.
void remove_unfinished_record(const OutputPlace& place, std::vector<std::string>& done) {
    const std::string next = beside(place, "undo-next");
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0) return;
    if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid())
        ::unlink(next.c_str());
    else
        done.push_back("left " + next + " alone: it is not a record of yours");
}

// Another name of the same file (a hard link in the same folder) may have been
// the one a killed run used: its record names this file's device and inode.
bool find_record_by_identity(const OutputPlace& place, int fd, std::string& path, std::string& text,
                             uid_t& owner) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_nlink < 2) return false;
    Descriptor folder(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return false;
    const std::string suffix = kUndoSuffix;
    const std::vector<std::string> names = names_in(folder.get(), [&](const std::string& name) {
        return name.size() > suffix.size() + 1 && name[0] == '.' &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    for (const std::string& name : names) {
        const std::string candidate = in_folder(place.folder, name);
        if (!read_small_file(candidate, text, owner) || owner != ::geteuid()) continue;
        const UndoRecord record = parse_undo_record(text);
        if (record.complete && record.device == static_cast<uint64_t>(status.st_dev) &&
            record.inode == static_cast<uint64_t>(status.st_ino)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

// Why the record at `path` must not be acted on for the output open as `fd`;
// empty when it is the running user's, names this very file, and keeps a length
// that ends a complete revision of it, as the record says it was.
std::string distrust_of_record(const UndoRecord& record, uid_t recordOwner, int fd) {
    const uid_t user = ::geteuid();
    if (recordOwner != user)
        return "the record belongs to " + user_name(recordOwner) + ", not to you";
    if (fd < 0) return "the file it was made for no longer has this name";
    FileIdentity identity;
    struct stat status {};
    if (!identify(fd, identity) || ::fstat(fd, &status) != 0)
        return "the file cannot be looked at: " + errno_text(errno);
    if (identity.owner != user)
        return "the file belongs to " + user_name(identity.owner) + ", not to you";
    if (record.device != identity.device || record.inode != identity.inode)
        return "it was made for another file";
    if (record.born != 0 && identity.born != 0 && record.born != identity.born)
        return "it was made for another file that had the same inode number (their birth times "
               "differ)";
    if (static_cast<uint64_t>(status.st_size) < record.length)
        return "the file is shorter than the " + std::to_string(record.length) + " bytes it keeps";
    const OutputFacts revision = read_revision_facts(fd, record.length);
    if (revision.kind != OutputKind::Ours)
        return "its first " + std::to_string(record.length) +
               " bytes are not a complete revision of vr8pdf's" +
               (revision.detail.empty() ? std::string() : " (" + revision.detail + ")");
    uint64_t tail = 0;
    if (record.hasTail && (!tail_digest(fd, record.length, tail) || tail != record.tail))
        return "the revision that ends there is not the one it was made for";
    return "";
}

std::string act_on_undo_record(const std::string& path, const std::string& text, uid_t owner,
                               int fd, const OutputPlace& place) {
    const UndoRecord record = parse_undo_record(text);
    std::string error;
    if (!record.complete && owner == ::geteuid()) {
        ::unlink(path.c_str());  // holds nothing to undo
        sync_folder(place.folder);
        return "";
    }
    const std::string distrust =
        record.complete ? distrust_of_record(record, owner, fd) : "it is not a record of vr8pdf's";
    if (!distrust.empty())
        return "left the undo record " + path + " and the file as they are: " + distrust;

    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return "left the undo record " + path + " and the file as they are: the file cannot be " +
               "looked at: " + errno_text(errno);
    std::string rolledBack;
    if (static_cast<uint64_t>(status.st_size) > record.length) {
        const uint64_t removed = static_cast<uint64_t>(status.st_size) - record.length;
        if (::ftruncate(fd, static_cast<off_t>(record.length)) != 0 || !sync_descriptor(fd))
            return "the partial update of an interrupted run cannot be rolled back: " +
                   errno_text(errno);
        rolledBack = "rolled back the partial update of an interrupted run (" +
                     std::to_string(removed) + " bytes) to its last complete revision";
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && rolledBack.empty())
        return "cannot remove " + path + ": " + errno_text(errno);
    sync_folder(place.folder);
    host::crash_point();
    return rolledBack;
}

}  // namespace

std::string recover_interrupted_run(const OutputPlace& place, int fd) {
    std::vector<std::string> done = remove_scratch_debris(place);
    remove_unfinished_record(place, done);
    std::string path = beside(place, "undo");
    std::string text;
    uid_t owner = 0;
    bool found = read_small_file(path, text, owner);
    struct stat named {};
    if (!found && ::lstat(path.c_str(), &named) == 0)
        done.push_back("left " + path + " alone: it is not a regular file");
    else if (!found && fd >= 0)
        found = find_record_by_identity(place, fd, path, text, owner);
    if (found) {
        const std::string acted = act_on_undo_record(path, text, owner, fd, place);
        if (!acted.empty()) done.push_back(acted);
    }
    std::string message;
    for (const std::string& part : done) message += (message.empty() ? "" : "; ") + part;
    return message;
}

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

}  // namespace

ScratchFile::~ScratchFile() {
    if (!folder_.empty()) {
        ::unlink(file_.c_str());
        ::rmdir(folder_.c_str());
    }
    if (folderLock_ >= 0) ::close(folderLock_);
}

bool ScratchFile::make_beside(const OutputPlace& place, std::string& error) {
    std::string pattern = in_folder(place.folder, scratch_prefix(place) + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a temporary file beside it: " + errno_text(errno);
        return false;
    }
    folder_ = pattern;
    file_ = in_folder(folder_, place.name);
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
    // Held until the folder is removed: a later run leaves a locked folder alone.
    folderLock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderLock_ >= 0) ::flock(folderLock_, LOCK_EX | LOCK_NB);
    folder_ = pattern;
    file_ = in_folder(folder_, kStandardOutputName);
    return true;
}

bool ScratchFile::commit(const OutputPlace& place, const struct stat* previous, std::string& error) {
    {
        Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || !sync_descriptor(fd.get())) {
            error = "cannot write the new file to disk: " + errno_text(errno);
            return false;
        }
        if (previous != nullptr) keep_owner_and_mode(fd.get(), *previous);
    }
    host::crash_point();
    if (::rename(file_.c_str(), place.path.c_str()) != 0) {
        error = "cannot put the new file in its place: " + errno_text(errno);
        return false;
    }
    host::crash_point();
    sync_folder(place.folder);
    host::crash_point();
    return true;
}

bool ScratchFile::copy_to_standard_output(std::string& error) {
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
