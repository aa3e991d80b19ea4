#include "encode/jpeg_check.h"

#include <cstring>

#include "vr8pdf/codings.h"

namespace {

// Marker codes (the byte after 0xFF).
enum : uint8_t {
    kSof0 = 0xC0,  // baseline
    kSof1 = 0xC1,  // extended sequential, Huffman
    kSof2 = 0xC2,  // progressive, Huffman
    kDht = 0xC4,
    kDac = 0xCC,   // arithmetic coding conditioning
    kRst0 = 0xD0,
    kRst7 = 0xD7,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDnl = 0xDC,
    kDri = 0xDD,
    kDhp = 0xDE,
    kExp = 0xDF,
    kApp0 = 0xE0,
    kApp14 = 0xEE,
    kApp15 = 0xEF,
    kCom = 0xFE
};

constexpr uint32_t kMaxComponents = 3;
constexpr uint32_t kTableSlots = 4;

uint32_t big_endian16(const uint8_t* bytes) { return (uint32_t{bytes[0]} << 8) | bytes[1]; }

struct FrameComponent {
    uint8_t id;
    uint8_t quantTable;
    uint8_t blocks;  // horizontal times vertical sampling factor
};

// The blocks of one minimum coded unit of an interleaved scan (at most 10).
constexpr uint32_t kMaxBlocksPerUnit = 10;

struct Reading {
    const uint8_t* data;
    size_t length;
    size_t at;
    bool frameSeen;
    bool scanSeen;
    bool jfif;
    int32_t adobeTransform;  // -1: no Adobe marker
    JpegFrame frame;
    FrameComponent components[kMaxComponents];
    bool quantDefined[kTableSlots];
    bool dcDefined[kTableSlots];
    bool acDefined[kTableSlots];
};

struct Segment {
    const uint8_t* bytes;
    size_t length;
};

bool is_unsupported_frame(uint8_t code) {
    // Lossless, hierarchical and arithmetic-coded frames.
    return code == 0xC3 || (code >= 0xC5 && code <= 0xC7) || (code >= 0xC9 && code <= 0xCB) ||
           (code >= 0xCD && code <= 0xCF) || code == kDac || code == kDhp || code == kExp;
}

// The next marker's code; fill bytes (0xFF) before it are skipped. 0: no marker here.
uint8_t next_marker(Reading& r) {
    if (r.at >= r.length || r.data[r.at] != 0xFF) return 0;
    while (r.at < r.length && r.data[r.at] == 0xFF) ++r.at;
    if (r.at >= r.length) return 0;
    return r.data[r.at++];
}

bool take_segment(Reading& r, Segment* segment) {
    if (r.length - r.at < 2) return false;
    const uint32_t declared = big_endian16(r.data + r.at);
    if (declared < 2 || declared > r.length - r.at) return false;
    segment->bytes = r.data + r.at + 2;
    segment->length = declared - 2;
    r.at += declared;
    return true;
}

JpegVerdict read_frame(Reading& r, const Segment& s, uint8_t code) {
    if (r.frameSeen || s.length < 6) return JpegVerdict::Malformed;
    if (s.bytes[0] != 8) return JpegVerdict::Unsupported;
    const uint32_t height = big_endian16(s.bytes + 1);
    const uint32_t width = big_endian16(s.bytes + 3);
    const uint32_t count = s.bytes[5];
    if (s.length != 6 + 3 * size_t{count}) return JpegVerdict::Malformed;
    if (count != 1 && count != 3) return JpegVerdict::Unsupported;
    // A height given only later, by a DNL marker, is not for PDF readers.
    if (height == 0) return JpegVerdict::Unsupported;
    if (width == 0) return JpegVerdict::Malformed;
    // libjpeg, behind most readers' DCT filter, takes no wider or higher picture.
    if (width > kMaxDctSide || height > kMaxDctSide) return JpegVerdict::Unsupported;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = s.bytes + 6 + 3 * i;
        const uint32_t horizontal = entry[1] >> 4, vertical = entry[1] & 0x0F;
        if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4 || entry[2] >= kTableSlots)
            return JpegVerdict::Malformed;
        for (uint32_t j = 0; j < i; ++j)
            if (r.components[j].id == entry[0]) return JpegVerdict::Malformed;
        r.components[i] = {entry[0], entry[2], static_cast<uint8_t>(horizontal * vertical)};
    }
    r.frameSeen = true;
    r.frame.width = width;
    r.frame.height = height;
    r.frame.components = count;
    r.frame.progressive = code == kSof2;
    return JpegVerdict::Carried;
}

bool read_huffman_tables(Reading& r, const Segment& s) {
    size_t at = 0;
    while (at < s.length) {
        const uint32_t tableClass = s.bytes[at] >> 4, slot = s.bytes[at] & 0x0F;
        if (tableClass > 1 || slot >= kTableSlots || s.length - at < 17) return false;
        size_t symbols = 0;
        for (size_t i = 1; i <= 16; ++i) symbols += s.bytes[at + i];
        if (symbols > 256 || s.length - at - 17 < symbols) return false;
        (tableClass == 0 ? r.dcDefined : r.acDefined)[slot] = true;
        at += 17 + symbols;
    }
    return true;
}

bool read_quantization_tables(Reading& r, const Segment& s) {
    size_t at = 0;
    while (at < s.length) {
        const uint32_t precision = s.bytes[at] >> 4, slot = s.bytes[at] & 0x0F;
        if (precision > 1 || slot >= kTableSlots) return false;
        const size_t size = 1 + (precision == 0 ? 64 : 128);
        if (s.length - at < size) return false;
        r.quantDefined[slot] = true;
        at += size;
    }
    return true;
}

// The frame's index of a component, or kMaxComponents when it has none by that id.
uint32_t frame_index(const Reading& r, uint8_t id) {
    for (uint32_t i = 0; i < r.frame.components; ++i)
        if (r.components[i].id == id) return i;
    return kMaxComponents;
}

// The spectral selection and successive approximation a frame's kind allows.
bool scan_band_fits(const Reading& r, uint32_t count, uint32_t start, uint32_t end,
                    uint32_t high, uint32_t low) {
    if (!r.frame.progressive) return start == 0 && end == 63 && high == 0 && low == 0;
    if (start > end || end > 63 || high > 13 || low > 13) return false;
    if (start == 0) return end == 0;  // DC scans code no AC coefficient
    return count == 1;                // AC scans hold one component
}

bool read_scan_header(Reading& r, const Segment& s) {
    if (!r.frameSeen || s.length < 1) return false;
    const uint32_t count = s.bytes[0];
    if (count < 1 || count > r.frame.components || s.length != 4 + 2 * size_t{count}) return false;
    const uint8_t* band = s.bytes + 1 + 2 * count;
    const uint32_t start = band[0], end = band[1], high = band[2] >> 4, low = band[2] & 0x0F;
    if (!scan_band_fits(r, count, start, end, high, low)) return false;
    uint32_t blocks = 0;
    uint32_t next = 0;  // a scan names its components in the frame's order, each once
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = s.bytes + 1 + 2 * i;
        const uint32_t index = frame_index(r, entry[0]);
        const uint32_t dc = entry[1] >> 4, ac = entry[1] & 0x0F;
        if (index >= kMaxComponents || index < next || dc >= kTableSlots || ac >= kTableSlots)
            return false;
        next = index + 1;
        const FrameComponent* component = &r.components[index];
        if (!r.quantDefined[component->quantTable]) return false;
        if (start == 0 && high == 0 && !r.dcDefined[dc]) return false;
        if (end > 0 && !r.acDefined[ac]) return false;
        blocks += component->blocks;
    }
    return count == 1 || blocks <= kMaxBlocksPerUnit;
}

// Past the entropy-coded data that follows a scan header: up to the first
// marker other than a stuffed zero or a restart marker.
bool skip_entropy_coded_data(Reading& r) {
    while (r.at < r.length) {
        const uint8_t* found =
            static_cast<const uint8_t*>(std::memchr(r.data + r.at, 0xFF, r.length - r.at));
        if (found == nullptr) return false;
        r.at = static_cast<size_t>(found - r.data);
        if (r.length - r.at < 2) return false;
        const uint8_t next = r.data[r.at + 1];
        if (next == 0x00 || (next >= kRst0 && next <= kRst7)) {
            r.at += 2;
        } else if (next == 0xFF) {
            r.at += 1;
        } else {
            return true;
        }
    }
    return false;
}

void read_application_marker(Reading& r, const Segment& s, uint8_t code) {
    if (code == kApp0 && s.length >= 5 && std::memcmp(s.bytes, "JFIF\0", 5) == 0) r.jfif = true;
    if (code == kApp14 && s.length >= 12 && std::memcmp(s.bytes, "Adobe", 5) == 0)
        r.adobeTransform = s.bytes[11];
}

// What a PDF reader must be told about three components, as libjpeg decides
// it: an Adobe marker's transform, else RGB for components named R, G and B in
// a file that is not JFIF, else YCbCr.
bool settle_color_transform(Reading& r) {
    r.frame.colorTransform = r.frame.components == 3 ? 1 : 0;
    if (r.frame.components != 3) return true;
    if (r.adobeTransform >= 0) {
        if (r.adobeTransform > 1) return false;  // YCCK names four components
        r.frame.colorTransform = r.adobeTransform;
        return true;
    }
    if (!r.jfif && r.components[0].id == 'R' && r.components[1].id == 'G' && r.components[2].id == 'B')
        r.frame.colorTransform = 0;
    return true;
}

JpegVerdict read_segment(Reading& r, uint8_t code) {
    Segment s{};
    if (!take_segment(r, &s)) return JpegVerdict::Malformed;
    switch (code) {
        case kSof0:
        case kSof1:
        case kSof2:
            return read_frame(r, s, code);
        case kDht:
            return read_huffman_tables(r, s) ? JpegVerdict::Carried : JpegVerdict::Malformed;
        case kDqt:
            return read_quantization_tables(r, s) ? JpegVerdict::Carried : JpegVerdict::Malformed;
        case kDri:
            return s.length == 2 ? JpegVerdict::Carried : JpegVerdict::Malformed;
        case kSos:
            if (!read_scan_header(r, s) || !skip_entropy_coded_data(r)) return JpegVerdict::Malformed;
            r.scanSeen = true;
            return JpegVerdict::Carried;
        default:
            break;
    }
    if (code >= kApp0 && code <= kApp15) {
        read_application_marker(r, s, code);
        return JpegVerdict::Carried;
    }
    return code == kCom ? JpegVerdict::Carried : JpegVerdict::Malformed;
}

}  // namespace

JpegVerdict check_jpeg(const uint8_t* data, size_t length, JpegFrame* frame) {
    if (data == nullptr || length < 4 || data[0] != 0xFF || data[1] != kSoi) return JpegVerdict::Malformed;
    Reading r{};
    r.data = data;
    r.length = length;
    r.at = 2;
    r.adobeTransform = -1;
    for (;;) {
        const uint8_t code = next_marker(r);
        if (code == 0) return JpegVerdict::Malformed;  // no end marker within the data
        if (code == kEoi) break;
        if (is_unsupported_frame(code)) return JpegVerdict::Unsupported;
        if (code == kDnl) return JpegVerdict::Unsupported;
        const JpegVerdict verdict = read_segment(r, code);
        if (verdict != JpegVerdict::Carried) return verdict;
    }
    if (!r.scanSeen || !settle_color_transform(r)) return JpegVerdict::Malformed;
    r.frame.length = r.at;
    if (frame != nullptr) *frame = r.frame;
    return JpegVerdict::Carried;
}
