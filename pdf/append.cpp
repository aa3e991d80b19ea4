#include "pdf/append.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "pdf/document.h"
#include "pdf/encryption.h"
#include "pdf/output.h"
#include "security/revision6.h"
#include "security/standard_security.h"
#include "vr8pdf/file_layout.h"

namespace {

constexpr int32_t kHeadLength = 20;
constexpr int32_t kMinimumHead = 15;
constexpr uint32_t kPagesObject = 3;
// An AES-256 encryption dictionary and everything behind it (the length of the
// last cross-reference section and trailer bound it) lie within this many
// bytes of the end.
constexpr int32_t kAes256TailLength = 2048;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_exactly(ExportSession& session, char* buffer, int32_t count) {
    return session.io->read(session.fileHandle, buffer, count) == count;
}

bool check_head(ExportSession& session) {
    char head[kHeadLength] = {};
    const int32_t got = session.io->read(session.fileHandle, head, kHeadLength);
    return got >= kMinimumHead && got <= kHeadLength && is_our_file_head(head);
}

// Reads the trailer's facts from the last 200 bytes.
bool read_tail(ExportSession& session, ExistingFile& existing) {
    if (session.io->seek(session.fileHandle, -static_cast<int32_t>(kTailLength), VRXDL_SEEK_END) <
        0)
        return false;
    char bytes[kTailLength + 1] = {};
    if (!read_exactly(session, bytes, kTailLength)) return false;
    const TailText tail{bytes, strnlen(bytes, kTailLength)};

    ObjectTable& objects = session.objects;
    const size_t size = find_in_tail(tail, "/Size ", 0);
    if (size == SIZE_MAX || !read_tail_number(tail, size + 6, objects.prevSize) ||
        !is_revision_size(objects.prevSize))
        return false;
    objects.prevMasked = is_masked_page_size(objects.prevSize);
    objects.prevSize = numbering_size(objects.prevSize);
    uint8_t* fileId1 = session.security.fileId1;
    const size_t id = find_in_tail(tail, "/ID [<", size);
    if (id == SIZE_MAX || !read_tail_hex(tail, id + 6, fileId1, sizeof session.security.fileId1))
        return false;
    existing.encrypted = find_in_tail(tail, "/Encrypt", id) != SIZE_MAX;
    const size_t startxref = find_in_tail(tail, "startxref\r", id);
    return startxref != SIZE_MAX && read_tail_number(tail, startxref + 10, objects.prevXref) &&
           objects.prevXref != 0;
}

// A /Size that says the last page has a mask holds only when the section lists
// it: "0 11" in a new file, seven objects of the update's own in an update.
bool section_lists_mask(ExportSession& session, int32_t left) {
    char text[80] = {};
    const int32_t count = left - 4 < static_cast<int32_t>(sizeof text) - 1
                              ? left - 4
                              : static_cast<int32_t>(sizeof text) - 1;
    if (count <= 0 || !read_exactly(session, text, count)) return false;
    const uint32_t size = session.objects.prevSize + 1;
    if (size == 11) return std::strncmp(text, "\r0 11\r", 6) == 0;
    // "\r0 1\r", the free entry, "3 1\r" and the page tree root's entry.
    constexpr size_t kOwnSection = 1 + 4 + 20 + 4 + 20;
    char expected[32];
    // Room for any 32-bit number: the text is never cut.
    (void)std::snprintf(expected, sizeof expected, "%lu 7\r", static_cast<unsigned long>(size - 7));
    return std::strncmp(text, "\r0 1\r", 5) == 0 &&
           std::strncmp(text + kOwnSection, expected, std::strlen(expected)) == 0;
}

// The last startxref must lead to a cross-reference section: an update whose
// /Prev led elsewhere would be invisible to readers, whatever it holds.
bool startxref_points_at_xref(ExportSession& session) {
    const int32_t length = session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END);
    const uint32_t xref = session.objects.prevXref;
    if (length < 0 || xref > INT32_MAX || static_cast<int64_t>(xref) + 4 > length) return false;
    if (session.io->seek(session.fileHandle, static_cast<int32_t>(xref), VRXDL_SEEK_SET) < 0)
        return false;
    char keyword[4] = {};
    if (!read_exactly(session, keyword, sizeof keyword) || std::memcmp(keyword, "xref", 4) != 0)
        return false;
    return !session.objects.prevMasked ||
           section_lists_mask(session, length - static_cast<int32_t>(xref));
}

bool read_hex_entry(TailText tail, size_t from, const char* name, uint8_t* bytes, size_t count) {
    const size_t at = find_in_tail(tail, name, from);
    if (at == SIZE_MAX) return false;
    const size_t digits = at + std::strlen(name);
    return read_tail_hex(tail, digits, bytes, count) && digits + 2 * count < tail.length &&
           tail.text[digits + 2 * count] == '>';
}

// The dictionary of the last revision: the last one in the tail.
size_t last_aes256_dictionary(TailText tail) {
    size_t found = SIZE_MAX;
    for (size_t at = find_in_tail(tail, kRevision6FilterLine, 0); at != SIZE_MAX;
         at = find_in_tail(tail, kRevision6FilterLine, at + 1))
        found = at;
    return found;
}

// The /P of an AES-256 file holds the permissions this export asks for, in
// the form written now or in the RC4 form that earlier files have. The update
// keeps the file's own value, which its /Perms holds.
bool permissions_match(ExportSession& session, int32_t filePermissions) {
    return filePermissions == session.security.permissions ||
           filePermissions == permission_value(session.options, PermissionForm::Rc4);
}

// The existing file's AES-256 dictionary, read into the session's keys; true
// when this export's passwords open it and its /P holds this export's permissions.
bool open_existing_aes256_encryption(ExportSession& session) {
    const int32_t fileLength = session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END);
    if (fileLength < 0) return false;
    const int32_t length = fileLength < kAes256TailLength ? fileLength : kAes256TailLength;
    if (session.io->seek(session.fileHandle, -length, VRXDL_SEEK_END) < 0) return false;
    char bytes[kAes256TailLength + 1] = {};
    if (!read_exactly(session, bytes, length)) return false;
    const TailText tail{bytes, static_cast<size_t>(length)};

    Revision6Keys& keys = session.security.revision6;
    const size_t start = last_aes256_dictionary(tail);
    if (start == SIZE_MAX) return false;
    const size_t permissions = find_in_tail(tail, "\r/P ", start);
    uint32_t value = 0;
    if (permissions == SIZE_MAX || tail.text[permissions + 4] != '-' ||
        !read_tail_number(tail, permissions + 5, value) || value > 0x80000000u)
        return false;
    const auto filePermissions = static_cast<int32_t>(-static_cast<int64_t>(value));
    if (!permissions_match(session, filePermissions)) return false;
    session.security.permissions = filePermissions;
    return read_hex_entry(tail, start, "/O <", keys.ownerHash, sizeof keys.ownerHash) &&
           read_hex_entry(tail, start, "/U <", keys.userHash, sizeof keys.userHash) &&
           read_hex_entry(tail, start, "/OE <", keys.ownerFileKey, sizeof keys.ownerFileKey) &&
           read_hex_entry(tail, start, "/UE <", keys.userFileKey, sizeof keys.userFileKey) &&
           read_hex_entry(tail, start, "/Perms <", keys.perms, sizeof keys.perms) &&
           open_revision6_keys(keys, session.security.permissions);
}

// A file takes an encrypted page exactly when it is encrypted itself, with the
// same strength and passwords.
bool encryption_matches(ExportSession& session, const ExistingFile& existing) {
    if (!existing.encrypted) return !is_encrypted(session.security);
    return verify_existing_encryption(session);
}

}  // namespace

size_t find_in_tail(TailText tail, const char* pattern, size_t from) {
    const size_t length = std::strlen(pattern);
    for (size_t at = from; at + length <= tail.length; ++at)
        if (std::memcmp(tail.text + at, pattern, length) == 0) return at;
    return SIZE_MAX;
}

bool read_tail_number(TailText tail, size_t at, uint32_t& value) {
    while (at < tail.length && tail.text[at] == ' ') ++at;
    uint64_t number = 0;
    size_t digits = 0;
    for (; at < tail.length && tail.text[at] >= '0' && tail.text[at] <= '9'; ++at, ++digits) {
        number = number * 10 + static_cast<uint64_t>(tail.text[at] - '0');
        if (number > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(number);
    return digits > 0;
}

bool read_tail_hex(TailText tail, size_t at, uint8_t* bytes, size_t count) {
    if (at > tail.length || tail.length - at < 2 * count) return false;
    for (size_t i = 0; i < count; ++i) {
        const int high = hex_value(tail.text[at + 2 * i]);
        const int low = hex_value(tail.text[at + 2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool verify_existing_encryption(ExportSession& session) {
    if (uses_revision_6(session.security)) return open_existing_aes256_encryption(session);
    const int32_t fileLength = session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END);
    if (fileLength < 0) return false;
    auto distance = static_cast<int32_t>(session.objects.prevSize < 11 ? kFirstUpdateDistance
                                                                       : kLaterUpdateDistance);
    if (session.objects.prevMasked) distance += static_cast<int32_t>(kXrefEntryBytes);
    if (distance > fileLength) distance = fileLength;
    if (session.io->seek(session.fileHandle, -distance, VRXDL_SEEK_END) < 0) return false;
    char bytes[kEncryptWindow] = {};
    if (!read_exactly(session, bytes, kEncryptWindow)) return false;
    const TailText window{bytes, sizeof bytes};

    const size_t length = find_in_tail(window, "/Length ", 0);
    uint32_t bits = 0;
    if (length == SIZE_MAX || !read_tail_number(window, length + 8, bits) || bits == 0 ||
        bits / 8 != static_cast<uint32_t>(session.security.keyLength))
        return false;
    const size_t user = find_in_tail(window, "/U <", length + 8);
    uint8_t userKey[32];
    return user != SIZE_MAX && read_tail_hex(window, user + 4, userKey, sizeof userKey) &&
           std::memcmp(userKey, session.security.userKey, sizeof userKey) == 0;
}

ExistingFile open_existing_file(ExportSession& session, const char* openName) {
    ExistingFile existing{};
    session.objects.appending = true;
    uint32_t handle = 0;
    const int32_t opened = session.io->open(openName, VRXDL_OPEN_READWRITE, &handle);
    session.fileHandle = handle;
    existing.readable = opened == 1 && check_head(session) && read_tail(session, existing) &&
                        startxref_points_at_xref(session);
    return existing;
}

AppendStart start_update(ExportSession& session, const ExistingFile& existing) {
    if (!existing.readable || !encryption_matches(session, existing)) return AppendStart::Refused;
    if (session.io->seek(session.fileHandle, 0, VRXDL_SEEK_END) < 0) return AppendStart::Refused;
    const int64_t end = current_position(session);
    if (end < 0) return AppendStart::Refused;
    session.objects.pagesOffset = static_cast<uint32_t>(end);
    if (!write_formatted(session, "%lu 0 obj\r", kLineCapacity,
                         static_cast<unsigned long>(kPagesObject)))
        return AppendStart::WriteFailed;
    return AppendStart::Ready;
}
