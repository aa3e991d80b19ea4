// The output file around the exports: its lock, its undo record, and new files
// that replace it only once they are complete and on disk.
#include "command/command_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "host/host.h"

namespace command {
namespace {

// Counts the links resolve_output follows: forty in a row still resolve, and a forty-first is an
// error, so links that lead back to themselves cannot keep it looping.
constexpr int kMaxLinkHops = 40;
// Names that change under the lock's every try, with no other run holding it in
// between, are not another vr8pdf run at work: after this many the lock gives up.
constexpr int kMaxLockRaces = 1000;
// Room for the suffixes beside a file name of up to NAME_MAX bytes.
constexpr size_t kMaxKeptName = 200;
// First line of each undo record. Changing it makes parse_undo_record treat records already on
// disk as incomplete, and recovery then removes them without rolling anything back.
constexpr const char* kUndoMagic = "vr8pdf undo 1";

std::string errno_text(int error) {
    return std::strerror(error);
}

// Works on the text alone and does not touch the disk: "a/b.pdf" gives "a", "b.pdf" gives "." and
// "/b.pdf" gives "/". Together with name_of it splits a path that in_folder can join again.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The root is the one folder whose text already ends in a slash, so it gets no second one.
std::string in_folder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The output's name as the prefix of the files beside it: long names keep their
// start and a digest of the whole, so that ".NAME.vr8pdf-new-XXXXXX" still fits.
std::string kept_name(const std::string& name) {
    // With at most 200 bytes kept, the longest name built from this is a dot, 200 bytes, the 12 of
    // ".vr8pdf-new-" and 6 random characters: 219, under the usual NAME_MAX of 255.
    if (name.size() <= kMaxKeptName) return name;
    uint64_t digest = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) digest = (digest ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    // Keeps 183 bytes, a tilde and 16 hex digits, which is 200 again. Two long names that differ
    // only near the end still get different prefixes through the digest.
    return name.substr(0, kMaxKeptName - 17) + "~" + hex;
}

// Paths such as ".out.pdf.vr8pdf-lock" and ".out.pdf.vr8pdf-undo". They depend only on the
// output's folder and name, which is how a later run finds what a killed one left.
std::string beside(const OutputPlace& place, const char* suffix) {
    return in_folder(place.folder, "." + kept_name(place.name) + ".vr8pdf-" + suffix);
}

std::string scratch_prefix(const OutputPlace& place) {
    return "." + kept_name(place.name) + ".vr8pdf-new-";
}

// Inode numbers repeat across file systems, so the device has to match too. Comparing an open file
// with a name this way tells whether the name still leads to that file.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Owns one descriptor and closes it on every way out of a scope. For a descriptor that holds a
// flock, closing also drops the lock, which the retries in OutputLock::acquire rely on. Copying is
// deleted because two owners would close the same number twice, perhaps after it had been reused.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands ownership to the caller; the destructor then sees -1 and closes nothing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Loops because write may take only part of the bytes. On false, errno holds the cause and some of
// the bytes may already be written; a count of zero succeeds at once.
bool write_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the callers, which turn
            // errno into their message.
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
    // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep stores the time left back into delay, so after an unrelated signal the loop sleeps
    // only the remainder. If the run was interrupted it returns early, and the caller has to check
    // that itself.
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        if (interrupted()) return;
    }
}

// ---- The undo record ------------------------------------------------------------

struct UndoRecord {
    bool complete = false;
    uint64_t device = 0, inode = 0, length = 0;
};

// Must match parse_undo_record in field order and spelling. The closing "end" line is what shows
// that the text was written in full, since a cut-off number could still look valid.
std::string undo_text(const struct stat& status, uint64_t length) {
    return std::string(kUndoMagic) + "\ndevice " + std::to_string(status.st_dev) + "\ninode " +
           std::to_string(status.st_ino) + "\nlength " + std::to_string(length) + "\nend\n";
}

// Reads one "name number" line at the position and moves past its newline, so successive calls
// walk through the record. On false the value is untouched, but the position may already have
// moved.
bool read_field(const std::string& text, size_t& at, const char* name, uint64_t& value) {
    const std::string prefix = std::string(name) + " ";
    if (text.compare(at, prefix.size(), prefix) != 0) return false;
    at += prefix.size();
    const size_t end = text.find('\n', at);
    // UINT64_MAX has 20 digits, so a longer number cannot fit. A missing newline means that the
    // line was cut short.
    if (end == std::string::npos || end == at || end - at > 20) return false;
    uint64_t number = 0;
    for (size_t i = at; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 passes
        // and gives UINT64_MAX, while a 6 is refused, because (UINT64_MAX - 6) / 10 is one less
        // than that number.
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    value = number;
    at = end + 1;
    return true;
}

// A record that a run killed while writing it left incomplete holds nothing to
// undo: the update starts only once the record is on disk.
UndoRecord parse_undo_record(const std::string& text) {
    UndoRecord record;
    const std::string magic = std::string(kUndoMagic) + "\n";
    if (text.compare(0, magic.size(), magic) != 0) return record;
    size_t at = magic.size();
    // The chain stops at the first field that fails, and the last comparison also refuses anything
    // after the "end" line.
    record.complete = read_field(text, at, "device", record.device) &&
                      read_field(text, at, "inode", record.inode) &&
                      read_field(text, at, "length", record.length) &&
                      text.compare(at, std::string::npos, "end\n") == 0;
    return record;
}

bool read_small_file(const std::string& path, std::string& text) {
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps a FIFO there from
    // stalling the open; the S_ISREG test below then turns away whatever is not a regular file.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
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

// ---- Debris of killed runs ----------------------------------------------------------

void remove_scratch_folder(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        // The names are gathered first and unlinked after the folder is closed, because removing
        // entries during a readdir scan leaves it unspecified which ones are still returned.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) ::unlink(in_folder(folder, name).c_str());
    }
    ::rmdir(folder.c_str());
}

// Only a run that holds the output's lock writes into these folders, so under the
// lock every one of them is a killed run's.
bool remove_scratch_debris(const OutputPlace& place) {
    DIR* dir = ::opendir(place.folder.c_str());
    if (dir == nullptr) return false;
    const std::string prefix = scratch_prefix(place);
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // mkdtemp replaces exactly six characters, so the length test together with the prefix
        // picks out this output's folders and not those of a longer name.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : found) remove_scratch_folder(in_folder(place.folder, name));
    // Tells that leftovers were found, not that each could be removed.
    return !found.empty();
}

// A lock file that nobody holds is a killed run's; one that is held belongs to a
// run that will remove it itself.
void remove_idle_lock_file(const OutputPlace& place) {
    const std::string path = beside(place, "lock");
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return;
    // LOCK_NB keeps this from waiting: a lock file in use is simply left alone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat held {}, named {};
    // Between open and flock the name may have come to lead to another file, which some other run
    // may hold. Only the file locked here may be unlinked, and this happens before the descriptor
    // closes and drops the lock.
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
        ::unlink(path.c_str());
}

}  // namespace

// ---- Where the output is ------------------------------------------------------------

bool resolve_output(const std::string& output, OutputPlace& place, std::string& error) {
    // Keeps the path as the user gave it for messages, while path, folder and name describe the
    // file at the end of the links.
    place.shown = output;
    std::string path = output;
    // Links are followed by hand because rename replaces a link itself, not the file it leads to.
    // Only the last part of the path is examined; links among its folders are left to the system.
    // A name that does not exist ends the loop without an error, as the output may be new.
    for (int hop = 0;; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
        if (hop == kMaxLinkHops) {
            error = "too many levels of symbolic links";
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            error = "cannot follow the symbolic link: " + errno_text(errno);
            return false;
        }
        // readlink returns a count and writes no terminator, so the buffer is cut to the target
        // here. For "docs/out.pdf" leading to "../real/x.pdf", the next path is
        // "docs/../real/x.pdf".
        target.resize(static_cast<size_t>(length));
        // A relative link is relative to the folder that holds it.
        path = target[0] == '/' ? target : in_folder(folder_of(path), target);
    }
    place.path = path;
    place.folder = folder_of(path);
    place.name = name_of(path);
    // A trailing slash leaves the name empty. Such paths cannot name a file to create or replace,
    // whether or not the folder exists; that only decides the wording.
    if (place.name.empty() || place.name == "." || place.name == "..") {
        struct stat status {};
        error = ::stat(path.c_str(), &status) == 0 ? "is a folder" : "names a folder, not a file";
        return false;
    }
    return true;
}

// Explains a failure by the state of the folder. It calls stat, so callers save errno first if
// they still need it.
std::string folder_obstacle(const OutputPlace& place) {
    struct stat status {};
    if (::stat(place.folder.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? "" : place.folder + " is not a folder";
    // ENOTDIR: a file stands where one of the folders above it should be.
    if (errno == ENOENT || errno == ENOTDIR) return "the folder " + place.folder + " does not exist";
    // Other failures, such as a lack of permission, do not show that the folder is missing, so the
    // caller reports its own error instead.
    return "";
}

// Gives words that fit after "is" in a message; empty means a regular file.
std::string special_file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Syncing a file does not by itself make its name durable. Files created, renamed or removed in a
// folder need the folder synced too.
bool sync_folder(const std::string& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && sync_descriptor(fd.get());
}

// ---- The lock -----------------------------------------------------------------------

OutputLock::~OutputLock() { release(); }

// Can be called repeatedly, as a negative fd_ means nothing is held. lockFile_ is empty when the
// lock is on the output itself, so the output is not unlinked here.
void OutputLock::release() {
    if (fd_ < 0) return;
    if (!lockFile_.empty()) {
        // Unlinked while still held: a run waiting on it finds that the name no
        // longer leads to what it locked, and starts again.
        struct stat named {};
        // Compares with the identity recorded when locking, so that a lock file another run has
        // since created under the same name stays.
        if (::lstat(lockFile_.c_str(), &named) == 0 && same_file(named, status_))
            ::unlink(lockFile_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
    lockFile_.clear();
    onOutput_ = false;
}

LockResult OutputLock::acquire(const OutputPlace& place, bool wait, Console& console,
                               std::string& error) {
    // An object holds one lock at most; whatever it held before is given up first.
    release();
    bool saidWaiting = false;
    long pause = 1;
    int races = 0;
    // Something changed the names between two steps: another run came or went,
    // and the lock is tried again, or the folder went away, and it is not.
    auto end_of_race = [&]() -> std::optional<LockResult> {
        error = folder_obstacle(place);
        if (!error.empty()) return LockResult::NoFolder;
        // Returning no value tells the loop to try again. The thousandth race in a row returns
        // Failed instead.
        if (++races < kMaxLockRaces) return std::nullopt;
        error = "keeps changing while vr8pdf tries to lock it";
        return LockResult::Failed;
    };
    for (;;) {
        if (interrupted()) return LockResult::Interrupted;
        struct stat named {};
        const bool exists = ::lstat(place.path.c_str(), &named) == 0;
        if (!exists && errno != ENOENT) {
            // folder_obstacle calls stat, which may overwrite errno, so the cause is saved before
            // the call.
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
        // O_CLOEXEC matters for the lock as well: a flock belongs to the open file, so a program
        // started with an inherited descriptor could keep it held after this run closes its own.
        const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int opened = exists ? ::open(lockPath.c_str(), O_RDWR | flags)
                            : ::open(lockPath.c_str(), O_RDWR | O_CREAT | flags, 0600);
        // A file this run may not write can still be locked, and replaced.
        if (opened < 0 && exists && (errno == EACCES || errno == EROFS))
            opened = ::open(lockPath.c_str(), O_RDONLY | flags);
        Descriptor fd(opened);
        if (fd.get() < 0) {
            // The output vanished after the lstat, or the folder for the lock file is gone;
            // end_of_race tells the two apart.
            if (errno == ENOENT) {  // gone meanwhile
                if (const auto end = end_of_race()) return *end;
                continue;
            }
            error = exists ? "cannot open: " + errno_text(errno)
                           : "cannot create a file in " + place.folder + ": " + errno_text(errno);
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
                error = "is being written by another vr8pdf run (--no-wait)";
                return LockResult::Busy;
            }
            // Finding the lock held proves that another run is really at work, so the count of
            // unexplained changes starts again and a long wait does not use it up.
            races = 0;
            if (!saidWaiting) {
                console.notice(place.shown + ": waiting for another vr8pdf run to finish with it");
                saidWaiting = true;
            }
            // Polled rather than blocked on, so that an interruption ends the wait.
            pause_briefly(pause);
            // Waits 1, 2, 4, 8, 16 and 32 ms, then 50 ms each time: quick when the other run is
            // nearly done, cheap when it is not.
            pause = std::min(pause * 2, 50L);
            continue;
        }

        // The name must still lead to what was locked: an earlier holder may have
        // renamed a new file over the output or removed the lock file.
        struct stat now {};
        // Suppose this run opened inode 10 while another run held it, and that run then renamed
        // inode 11 over the name. The flock on 10 now succeeds but guards a file nobody can reach
        // by name, so the loop starts again with 11.
        const bool stillThere = ::lstat(lockPath.c_str(), &now) == 0 && same_file(now, held);
        // If the output has appeared since the first lstat, other runs lock the output itself and
        // this lock file no longer keeps them out.
        const bool outputStillAbsent =
            exists || (::lstat(place.path.c_str(), &now) != 0 && errno == ENOENT);
        if (!stillThere || !outputStillAbsent) {
            // The next try will lock the output, so the lock file is removed while it is still
            // held rather than left behind.
            if (stillThere && !exists) ::unlink(lockPath.c_str());
            if (const auto end = end_of_race()) return *end;
            continue;
        }
        // From here the OutputLock owns the descriptor. The failed tries above close theirs, and
        // drop any lock, as the local Descriptor goes out of scope.
        fd_ = fd.release();
        onOutput_ = exists;
        lockFile_ = exists ? std::string() : lockPath;
        status_ = held;
        // A run killed while the output did not yet exist may have left its lock file; now that
        // the output is the lock, it has no further use.
        if (exists) remove_idle_lock_file(place);
        return LockResult::Locked;
    }
}

// ---- Undoing an interrupted update --------------------------------------------------

bool write_undo_record(const OutputPlace& place, const struct stat& status, uint64_t length,
                       std::string& error) {
    const std::string path = beside(place, "undo");
    const std::string text = undo_text(status, length);
    // O_TRUNC discards whatever an earlier record held, so the file contains this text alone.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        error = "cannot write the record that undoes an interrupted update in " + place.folder +
                ": " + errno_text(errno);
        return false;
    }
    host::crash_point();
    // The record and then its name in the folder must be on disk before the output is changed;
    // otherwise a crash could leave a partial update with nothing to tell how far to cut it back.
    const bool written = write_all(fd.get(), text.data(), text.size()) && sync_descriptor(fd.get());
    // Saved because later calls may change errno. The message uses this value when writing failed,
    // and the current errno when syncing the folder did.
    const int failure = errno;
    if (!written || !sync_folder(place.folder)) {
        error = "cannot write the record that undoes an interrupted update: " +
                errno_text(written ? errno : failure);
        ::unlink(path.c_str());
        return false;
    }
    host::crash_point();
    return true;
}

bool remove_undo_record(const OutputPlace& place, std::string& error) {
    const std::string path = beside(place, "undo");
    // A record that is already gone counts as removed, so calling this twice does no harm.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path + ": " + errno_text(errno);
        return false;
    }
    // If a removed record came back after a power failure, the next recovery could take a finished
    // update for a partial one and cut it off.
    sync_folder(place.folder);
    host::crash_point();
    return true;
}

// Call it with the output's lock held, since it takes any leftover for a killed run's. It returns
// one sentence on what was done or what failed, and an empty string if there was nothing to
// report. A negative fd skips the rollback but still removes the record.
std::string recover_interrupted_run(const OutputPlace& place, int fd) {
    std::string done;
    if (remove_scratch_debris(place))
        done = "removed the unfinished new file of an interrupted run";
    const std::string path = beside(place, "undo");
    std::string text;
    if (!read_small_file(path, text)) return done;

    const UndoRecord record = parse_undo_record(text);
    struct stat status {};
    std::string rolledBack;
    // The recorded length applies only to the very file it was taken from, so a file that has
    // since replaced the output is left alone. A file no longer than the record has nothing added
    // to cut off.
    if (record.complete && fd >= 0 && ::fstat(fd, &status) == 0 &&
        static_cast<uint64_t>(status.st_dev) == record.device &&
        static_cast<uint64_t>(status.st_ino) == record.inode &&
        static_cast<uint64_t>(status.st_size) > record.length) {
        // With a recorded length of 1000 and a file of 1350 bytes, 350 are cut from the end.
        const uint64_t removed = static_cast<uint64_t>(status.st_size) - record.length;
        // Returning here leaves the record in place, so that a later run can try again. It is
        // removed only after the shortened file has been synced.
        if (::ftruncate(fd, static_cast<off_t>(record.length)) != 0 || !sync_descriptor(fd))
            return "the partial update of an interrupted run cannot be rolled back: " +
                   errno_text(errno);
        rolledBack = "rolled back the partial update of an interrupted run (" +
                     std::to_string(removed) + " bytes) to its last complete revision";
    }
    std::string error;
    if (!remove_undo_record(place, error) && rolledBack.empty()) return error;
    if (rolledBack.empty()) return done;
    return done.empty() ? rolledBack : done + "; " + rolledBack;
}

// ---- A new file ---------------------------------------------------------------------

ScratchFile::~ScratchFile() {
    // An empty folder_ means that no folder was made. After a successful commit the file has moved
    // away, so its unlink finds nothing and just the empty folder is removed; without a commit the
    // unfinished file goes too.
    if (folder_.empty()) return;
    ::unlink(file_.c_str());
    ::rmdir(folder_.c_str());
}

bool ScratchFile::make_beside(const OutputPlace& place, std::string& error) {
    // A folder beside the output is normally on the same file system, which rename needs. The
    // prefix lets remove_scratch_debris find the folder if this run is killed.
    std::string pattern = in_folder(place.folder, scratch_prefix(place) + "XXXXXX");
    // mkdtemp writes the chosen name over the X's in this string and makes a folder only its owner
    // can enter. The file inside is named here but not created.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a temporary file beside it: " + errno_text(errno);
        return false;
    }
    folder_ = pattern;
    file_ = in_folder(folder_, place.name);
    return true;
}

bool ScratchFile::make_temporary(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The folder may lie on another file system, where commit's
    // rename would fail; copy_to_standard_output has no such limit.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vr8pdf-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a temporary file: " + errno_text(errno);
        return false;
    }
    folder_ = pattern;
    file_ = in_folder(folder_, "output.pdf");
    return true;
}

// Syncs the contents before the rename, so that after a crash the output's name does not lead to a
// file whose data never reached the disk. A null previous means there is no earlier mode to carry
// over.
bool ScratchFile::commit(const OutputPlace& place, const struct stat* previous, std::string& error) {
    {
        Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || !sync_descriptor(fd.get())) {
            error = "cannot write the new file to disk: " + errno_text(errno);
            return false;
        }
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
        // It is applied before the rename, while the file is still out of sight in its own folder.
        if (previous != nullptr) ::fchmod(fd.get(), previous->st_mode & 07777);
    }
    host::crash_point();
    // Replaces the output in one step: others see the old file or the complete new one. A lock on
    // the old output now guards a file without this name, which waiting runs notice in
    // OutputLock::acquire.
    if (::rename(file_.c_str(), place.path.c_str()) != 0) {
        error = "cannot put the new file in its place: " + errno_text(errno);
        return false;
    }
    host::crash_point();
    sync_folder(place.folder);
    host::crash_point();
    return true;
}

// Copies in blocks of 64 KiB, so memory use does not grow with the file. If it fails midway, the
// blocks already sent cannot be taken back.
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
