// The undo record beside an output being updated, and the recovery of what a
// killed run left: its partial update rolled back, its unfinished new file
// removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command/file_tools.h"
#include "command/output_facts.h"
#include "command/output_file.h"
#include "command/undo_record.h"
#include "host/host.h"

namespace command {
namespace {

constexpr const char* kUndoMagic = "vr8pdf undo 2";
// Written by earlier versions: no birth time and no digest of the revision's end.
constexpr const char* kUndoMagicV1 = "vr8pdf undo 1";
constexpr const char* kUndoSuffix = ".vr8pdf-undo";
// The digest of the last bytes of a revision covers its last trailer.
constexpr uint64_t kTailDigestBytes = 200;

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

}  // namespace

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

}  // namespace command
