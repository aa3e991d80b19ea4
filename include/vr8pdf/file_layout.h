// Where this writer's files keep what an update of them needs: the header line
// and signature line at the start, the last trailer within the last bytes, and
// the last encryption dictionary at a fixed distance before the end. The
// appending export reads them; so may a host that wants to know beforehand
// whether a file can take a page (the vr8pdf command does). Header-only.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr char kHeaderLine13[] = "%PDF-1.3\r";
inline constexpr char kHeaderLine14[] = "%PDF-1.4\r";  // 128-bit keys
inline constexpr char kHeaderLine15[] = "%PDF-1.5\r";  // 16-bit samples
inline constexpr char kHeaderLine17[] =
    "%PDF-1.7\r";  // AES-256, with the extension level in the catalog
inline constexpr uint32_t kHeaderLineLength = 9;
// A comment line of four high bytes right behind the header line.
inline constexpr uint8_t kSignatureLine[6] = {0x25, 0xEA, 0xEA, 0xDA, 0xD1, 0x0D};

// The first 15 bytes of a file: one of our header lines and the signature line.
inline bool is_our_file_head(const char* head) {
    const bool header = std::memcmp(head, kHeaderLine13, kHeaderLineLength) == 0 ||
                        std::memcmp(head, kHeaderLine14, kHeaderLineLength) == 0 ||
                        std::memcmp(head, kHeaderLine15, kHeaderLineLength) == 0 ||
                        std::memcmp(head, kHeaderLine17, kHeaderLineLength) == 0;
    return header &&
           std::memcmp(head + kHeaderLineLength, kSignatureLine, sizeof kSignatureLine) == 0;
}

// The last trailer (/Size, /ID, /Encrypt, startxref) lies within these bytes.
inline constexpr uint32_t kTailLength = 200;
// The last encryption dictionary's /Length and /U lie within this window, this
// far before the end: of a one-page file (/Size below 11), and of an update.
inline constexpr uint32_t kEncryptWindow = 230;
inline constexpr uint32_t kFirstUpdateDistance = 585;
inline constexpr uint32_t kLaterUpdateDistance = 565;

// The highest /Size an update may start from: every object number of the
// update must stay below 2^23, which the three bytes of an object key hold.
inline constexpr uint32_t kMaxPreviousSize = 8388607 - 7;

// Only a /Size this writer can produce: the information dictionary, the catalog
// and the page tree root, then seven objects per page.
constexpr bool is_page_layout_size(uint64_t size) {
    return size >= 10 && (size - 3) % 7 == 0 && size <= kMaxPreviousSize;
}

// A page with a soft mask also takes the number 7 x i + 10 that every page
// leaves free: a file whose last page has one has a /Size one more. The pages
// after it are numbered as ever, from the /Size without it.
constexpr bool is_masked_page_size(uint64_t size) {
    return size >= 11 && is_page_layout_size(size - 1);
}
constexpr bool is_revision_size(uint64_t size) {
    return is_page_layout_size(size) || is_masked_page_size(size);
}
constexpr uint32_t numbering_size(uint32_t size) {
    return is_masked_page_size(size) ? size - 1 : size;
}
// Its cross-reference section then lists one more entry, and the last
// encryption dictionary lies that much further from the end.
inline constexpr uint32_t kXrefEntryBytes = 20;

// The pages of a file whose last trailer has that /Size (0 for a new file).
constexpr uint32_t pages_of_size(uint32_t size) {
    return size < 10 ? 0 : (size - 3) / 7;
}
