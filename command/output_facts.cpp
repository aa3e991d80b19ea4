// What an existing output is, read by the command itself before an export, so
// that a refusal names its cause: the plug-in answers every refusal with the same
// code. The tests follow the plug-in's own: its header and signature line, and in
// the last 200 bytes a trailer with /Size, /ID, perhaps /Encrypt, and a startxref
// that leads to the text "xref". The command goes further than the plug-in,
// which trusts the trailer: an update numbers its objects from the /Size and
// lists the pages that the /Size implies, so the last cross-reference section,
// the page tree root it leads to and the end-of-file line must be exactly what
// the plug-in writes for that /Size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command/output_facts.h"
#include "vr8pdf/file_layout.h"

namespace command {
namespace {

constexpr uint64_t kMaxPluginOffset = INT32_MAX;

bool read_at(int fd, uint64_t offset, char* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

size_t find(std::string_view text, std::string_view pattern, size_t from) {
    const size_t at = text.find(pattern, from);
    return at == std::string_view::npos ? SIZE_MAX : at;
}

bool number_at(std::string_view text, size_t at, uint64_t& value) {
    while (at < text.size() && text[at] == ' ') ++at;
    uint64_t number = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        number = number * 10 + static_cast<uint64_t>(text[at] - '0');
        if (number > UINT32_MAX) return false;
    }
    value = number;
    return digits > 0;
}

bool hex_digits_at(std::string_view text, size_t at, size_t count) {
    if (at > text.size() || text.size() - at < count) return false;
    for (size_t i = at; i < at + count; ++i)
        if (std::strchr("0123456789abcdefABCDEF", text[i]) == nullptr || text[i] == '\0')
            return false;
    return true;
}

OutputFacts damaged(OutputFacts facts, const std::string& detail) {
    facts.kind = OutputKind::Damaged;
    facts.detail = detail;
    return facts;
}

// AES-256: its dictionary, the last of the file, within the last 2 KiB.
bool has_aes256_dictionary(int fd, uint64_t size) {
    char window[2048];
    const uint64_t length = size < sizeof window ? size : sizeof window;
    if (!read_at(fd, size - length, window, static_cast<size_t>(length))) return false;
    const std::string_view text(window, static_cast<size_t>(length));
    return text.find("/Filter /Standard /V 5 /R 6\r") != std::string_view::npos;
}

// The key length of the last encryption dictionary, 0 when it is not where the
// plug-in writes it.
uint32_t key_bits(int fd, uint64_t size, uint64_t trailerSize) {
    if (has_aes256_dictionary(fd, size)) return 256;
    uint64_t distance = numbering_size(static_cast<uint32_t>(trailerSize)) < 11
                            ? kFirstUpdateDistance
                            : kLaterUpdateDistance;
    if (is_masked_page_size(trailerSize)) distance += kXrefEntryBytes;
    if (distance > size) distance = size;
    if (distance < kEncryptWindow) return 0;
    char window[kEncryptWindow];
    if (!read_at(fd, size - distance, window, sizeof window)) return 0;
    const std::string_view text(window, sizeof window);
    const size_t length = find(text, "/Length ", 0);
    uint64_t bits = 0;
    if (length == SIZE_MAX || !number_at(text, length + 8, bits)) return 0;
    return bits == 40 || bits == 128 ? static_cast<uint32_t>(bits) : 0;
}

// ---- The last revision as the plug-in writes it ------------------------------------

// The end of a revision, from its "xref" line to its "%%EOF" line, is a few
// hundred bytes: a longer one is not the plug-in's.
constexpr size_t kMaxRevisionEnd = 1024;
constexpr size_t kXrefEntryLength = 20;
constexpr uint32_t kNewFileObjects = 9;
constexpr uint32_t kUpdateObjects = 6;
constexpr uint32_t kPagesObject = 3;

// Reads `text` on from `at`, one expected piece after another; a piece that is
// not there stops it for good.
class Cursor {
public:
    Cursor(std::string_view text, size_t at) : text_(text), at_(at) {}
    bool ok() const { return ok_; }
    size_t at() const { return at_; }
    Cursor& expect(std::string_view piece) {
        if (ok_ && text_.substr(at_, piece.size()) == piece)
            at_ += piece.size();
        else
            ok_ = false;
        return *this;
    }
    Cursor& expect_number(uint64_t value) { return expect(std::to_string(value)); }
    // An entry in use, "%010lu 00000 n \r", whose offset lies before `limit`.
    Cursor& entry_in_use(uint64_t limit, uint64_t& offset) {
        if (!ok_ || text_.size() - at_ < kXrefEntryLength) {
            ok_ = false;
            return *this;
        }
        offset = 0;
        for (size_t i = 0; i < 10; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') ok_ = false;
            offset = offset * 10 + static_cast<uint64_t>(c - '0');
        }
        at_ += 10;
        if (offset >= limit) ok_ = false;
        return expect(" 00000 n \r");
    }

private:
    std::string_view text_;
    size_t at_;
    bool ok_ = true;
};

struct ObjectAt {
    uint32_t number;
    uint64_t offset;
};

// The header line "N 0 obj\r" of each object at the offset its entry gives.
bool objects_begin_where_listed(int fd, const std::vector<ObjectAt>& objects) {
    for (const ObjectAt& object : objects) {
        const std::string header = std::to_string(object.number) + " 0 obj\r";
        std::string found(header.size(), '\0');
        if (!read_at(fd, object.offset, found.data(), found.size()) || found != header)
            return false;
    }
    return true;
}

// The page tree root lists pages 7 x i + 4 and counts them: compared piece by
// piece as it is read, so that a /Size that claims a million pages costs no more
// than the bytes the file really has.
bool page_tree_lists(int fd, uint64_t offset, uint64_t end, uint32_t pages) {
    std::string expected = "3 0 obj\r<<\r/Type /Pages\r/Kids [";
    std::vector<char> chunk;
    uint32_t listed = 0;
    bool closed = false;
    while (!expected.empty()) {
        while (!closed && expected.size() < 4096) {
            if (listed < pages) {
                expected += std::to_string(7ull * listed + 4) + " 0 R ";
                ++listed;
            } else {
                expected += "]\r/Count " + std::to_string(pages) + "\r";
                closed = true;
            }
        }
        const size_t count = std::min<size_t>(expected.size(), 65536);
        if (offset + count > end) return false;
        chunk.resize(count);
        if (!read_at(fd, offset, chunk.data(), count) ||
            std::string_view(chunk.data(), count) != std::string_view(expected).substr(0, count))
            return false;
        offset += count;
        expected.erase(0, count);
    }
    return true;
}

// Empty when the bytes from `xref` to `end` are the end of a revision the
// plug-in wrote with this /Size, else what is wrong.
std::string revision_end_problem(int fd, uint64_t end, uint64_t xref, uint64_t trailerSize,
                                 bool withPageTree = true) {
    std::string sizeMismatch = "its last trailer's /Size " + std::to_string(trailerSize) +
                               " does not match the objects of its last cross-reference section";
    if (end - xref > kMaxRevisionEnd)
        return "its last startxref does not lead to its last cross-reference section";
    char bytes[kMaxRevisionEnd];
    const size_t length = static_cast<size_t>(end - xref);
    if (!read_at(fd, xref, bytes, length)) return "its last cross-reference section cannot be read";
    const std::string_view text(bytes, length);
    const std::string endLine = "startxref\r" + std::to_string(xref) + "\r%%EOF\r";
    if (text.size() < endLine.size() || text.substr(text.size() - endLine.size()) != endLine)
        return "it does not end with the startxref and %%EOF lines of a complete revision";

    // A last page with a soft mask lists it as one more object.
    const uint32_t masked = is_masked_page_size(trailerSize) ? 1 : 0;
    const bool newFile = trailerSize == kNewFileObjects + 1 + masked;
    Cursor cursor(text, 0);
    cursor.expect("xref\r");
    std::vector<ObjectAt> objects;
    uint64_t offset = 0;
    if (newFile) {
        cursor.expect("0 ").expect_number(trailerSize).expect("\r").expect("0000000000 65535 f \r");
        for (uint32_t number = 1; number <= kNewFileObjects + masked; ++number) {
            cursor.entry_in_use(xref, offset);
            objects.push_back({number, offset});
        }
    } else {
        const uint64_t first = trailerSize - kUpdateObjects - masked;
        const std::string count = " " + std::to_string(kUpdateObjects + masked) + "\r";
        cursor.expect("0 1\r").expect("0000000000 65535 f \r").expect("3 1\r");
        cursor.entry_in_use(xref, offset);
        objects.push_back({kPagesObject, offset});
        if (!cursor.ok()) return "its last cross-reference section is not one that vr8pdf writes";
        // The section of the update's own objects says where the /Size must be.
        if (!Cursor(text, cursor.at()).expect_number(first).expect(count).ok()) return sizeMismatch;
        cursor.expect_number(first).expect(count);
        for (uint32_t i = 0; i < kUpdateObjects + masked; ++i) {
            cursor.entry_in_use(xref, offset);
            objects.push_back({static_cast<uint32_t>(first + i), offset});
        }
    }
    if (!cursor.ok()) return "its last cross-reference section is not one that vr8pdf writes";
    if (!cursor.expect("trailer\r<<\r/Size ").expect_number(trailerSize).expect("\r").ok())
        return sizeMismatch;
    if (!objects_begin_where_listed(fd, objects))
        return "its last cross-reference section lists objects that are not where it says";
    if (!withPageTree) return "";
    const uint64_t pagesOffset = objects[newFile ? kPagesObject - 1 : 0].offset;
    if (!page_tree_lists(fd, pagesOffset, xref, pages_of_size(static_cast<uint32_t>(trailerSize))))
        return "its page tree does not list the pages that its last trailer's /Size counts";
    return "";
}

std::string strength_text(uint32_t bits) {
    return bits == 256 ? std::string("AES-256") : std::to_string(bits) + "-bit keys";
}

std::string strength_word(uint32_t bits) {
    return bits == 256 ? "aes256" : std::to_string(bits);
}

std::string pages_text(uint32_t pages) {
    return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

// The revisions before the last one, each found by the /Prev of the one after
// it: a file whose middle was overwritten (zeroed, cut in, copied over) may
// still end as a complete revision. Each one's cross-reference section must be
// the plug-in's for its /Size and its objects begin where it says; their page
// trees are left out, which would cost as many reads as pages for each page.
std::string earlier_revisions_problem(int fd, uint64_t end, uint64_t xref, uint64_t size) {
    while (numbering_size(static_cast<uint32_t>(size)) > kNewFileObjects + 1) {
        char bytes[kMaxRevisionEnd];
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kMaxRevisionEnd, end - xref));
        if (!read_at(fd, xref, bytes, length)) return "a cross-reference section cannot be read";
        const std::string_view text(bytes, length);
        const size_t trailer = find(text, "trailer\r<<\r", 0);
        const size_t close = find(text, ">>\rstartxref\r" + std::to_string(xref) + "\r", trailer);
        const size_t prevAt = find(text, "/Prev ", trailer);
        uint64_t prev = 0;
        if (trailer == SIZE_MAX || close == SIZE_MAX || prevAt == SIZE_MAX || prevAt > close ||
            !number_at(text, prevAt + 6, prev) || prev == 0 || prev >= xref)
            return "the trailer of its revision of " +
                   pages_text(pages_of_size(static_cast<uint32_t>(size))) +
                   " does not lead to the revision before it";
        // The revision before has one page less; its /Size is one more when
        // its last page had a soft mask.
        const uint64_t earlierLayout =
            numbering_size(static_cast<uint32_t>(size)) - (kUpdateObjects + 1);
        // The earlier revision ends with its own startxref line, within reach.
        const std::string endLine = "startxref\r" + std::to_string(prev) + "\r%%EOF\r";
        const size_t reach = static_cast<size_t>(std::min<uint64_t>(kMaxRevisionEnd, xref - prev));
        if (!read_at(fd, prev, bytes, reach)) return "a cross-reference section cannot be read";
        const std::string_view earlier(bytes, reach);
        const size_t endAt = find(earlier, endLine, 0);
        const size_t sizeAt = find(earlier, "trailer\r<<\r/Size ", 0);
        uint64_t earlierSize = 0;
        size = earlierLayout;
        if (sizeAt != SIZE_MAX && number_at(earlier, sizeAt + 17, earlierSize) &&
            earlierSize == earlierLayout + 1 && is_masked_page_size(earlierSize))
            size = earlierSize;
        const std::string problem =
            endAt == SIZE_MAX
                ? "it does not end where its /Prev says"
                : revision_end_problem(fd, prev + endAt + endLine.size(), prev, size, false);
        if (!problem.empty())
            return "its revision of " + pages_text(pages_of_size(static_cast<uint32_t>(size))) +
                   " is damaged (" + problem + ")";
        xref = prev;
    }
    return "";
}

}  // namespace

OutputFacts read_output_facts(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        OutputFacts facts;
        facts.kind = OutputKind::Unreadable;
        facts.detail = std::strerror(errno);
        return facts;
    }
    return read_revision_facts(fd, static_cast<uint64_t>(status.st_size));
}

OutputFacts read_revision_facts(int fd, uint64_t end) {
    OutputFacts facts;
    facts.size = end;
    if (facts.size == 0) {
        facts.kind = OutputKind::Empty;
        return facts;
    }
    char head[kHeaderLineLength + sizeof kSignatureLine] = {};
    const size_t headBytes =
        facts.size < sizeof head ? static_cast<size_t>(facts.size) : sizeof head;
    if (!read_at(fd, 0, head, headBytes)) {
        facts.kind = OutputKind::Unreadable;
        facts.detail = std::strerror(errno);
        return facts;
    }
    if (headBytes < 5 || std::memcmp(head, "%PDF-", 5) != 0) {
        facts.kind = OutputKind::NotPdf;
        return facts;
    }
    const bool ourHeader = headBytes == sizeof head && is_our_file_head(head);
    if (!ourHeader) {
        facts.kind = OutputKind::Foreign;
        return facts;
    }
    if (facts.size < kTailLength)
        return damaged(facts, "it is shorter than any complete file it writes");

    char tailBytes[kTailLength];
    if (!read_at(fd, facts.size - kTailLength, tailBytes, sizeof tailBytes)) {
        facts.kind = OutputKind::Unreadable;
        facts.detail = std::strerror(errno);
        return facts;
    }
    // As the plug-in reads it: text up to the first zero byte.
    const std::string_view tail(tailBytes, strnlen(tailBytes, sizeof tailBytes));
    const size_t size = find(tail, "/Size ", 0);
    uint64_t trailerSize = 0;
    if (size == SIZE_MAX || !number_at(tail, size + 6, trailerSize))
        return damaged(facts, "its last 200 bytes hold no complete trailer");
    if (!is_revision_size(trailerSize))
        return damaged(facts, "its last trailer's /Size is not one that vr8pdf writes");
    const size_t id = find(tail, "/ID [<", size);
    if (id == SIZE_MAX || !hex_digits_at(tail, id + 6, 32))
        return damaged(facts, "its last 200 bytes hold no complete trailer");
    facts.encrypted = find(tail, "/Encrypt", id) != SIZE_MAX;
    const size_t startxref = find(tail, "startxref\r", id);
    uint64_t xref = 0;
    if (startxref == SIZE_MAX || !number_at(tail, startxref + 10, xref) || xref == 0)
        return damaged(facts, "its last 200 bytes hold no complete trailer");
    char keyword[4];
    if (xref + sizeof keyword > facts.size || !read_at(fd, xref, keyword, sizeof keyword) ||
        std::memcmp(keyword, "xref", 4) != 0)
        return damaged(facts, "its last startxref does not lead to a cross-reference section");
    std::string problem = revision_end_problem(fd, facts.size, xref, trailerSize);
    if (problem.empty()) problem = earlier_revisions_problem(fd, facts.size, xref, trailerSize);
    if (!problem.empty()) return damaged(facts, problem);

    facts.kind = OutputKind::Ours;
    facts.pages = pages_of_size(static_cast<uint32_t>(trailerSize));
    if (facts.encrypted) facts.keyBits = key_bits(fd, facts.size, trailerSize);
    return facts;
}

std::string describe_output(const OutputFacts& facts) {
    switch (facts.kind) {
        case OutputKind::Absent:
            return "absent";
        case OutputKind::Empty:
            return "empty";
        case OutputKind::Ours: {
            std::string text = "a PDF of " + pages_text(facts.pages) + " written by vr8pdf";
            if (facts.encrypted)
                text += facts.keyBits != 0 ? ", encrypted with " + strength_text(facts.keyBits)
                                           : ", encrypted";
            return text;
        }
        case OutputKind::Damaged:
            return "a PDF written by vr8pdf whose end is damaged: " + facts.detail;
        case OutputKind::Foreign:
            return "a PDF not written by vr8pdf";
        case OutputKind::NotPdf:
            return "not a PDF";
        case OutputKind::Unreadable:
            return "unreadable: " + facts.detail;
    }
    return "unknown";
}

std::string append_obstacle(const OutputFacts& facts, const Settings& settings) {
    switch (facts.kind) {
        case OutputKind::Absent:
        case OutputKind::Empty:
            return "";
        case OutputKind::NotPdf:
            return "not a PDF file";
        case OutputKind::Foreign:
            return "a PDF not written by vr8pdf: pages can only be added to its own files "
                   "(--replace overwrites it)";
        case OutputKind::Damaged:
            return "written by vr8pdf, but its end is damaged (" + facts.detail + ")";
        case OutputKind::Unreadable:
            return "cannot be read: " + facts.detail;
        case OutputKind::Ours:
            break;
    }
    if (facts.size >= kMaxPluginOffset)
        return "it has reached the 2 GiB that the plug-in's 32-bit file offsets reach";
    if (facts.encrypted && settings.encryptBits == 0)
        return "it is encrypted: give the --encrypt, passwords and --no-* options of its first "
               "page";
    if (!facts.encrypted && settings.encryptBits != 0)
        return "it is not encrypted, and its pages cannot be encrypted one by one: leave out "
               "--encrypt";
    if (facts.encrypted && facts.keyBits != 0 && settings.encryptBitsGiven &&
        facts.keyBits != static_cast<uint32_t>(settings.encryptBits))
        return "it is encrypted with " + strength_text(facts.keyBits) + ", not " +
               strength_word(static_cast<uint32_t>(settings.encryptBits)) + ": give --encrypt " +
               strength_word(facts.keyBits) + " or --encrypt alone";
    return "";
}

}  // namespace command
