/*
 * Tells whether JPEG 2000 data, a bare codestream or a JP2 file, holds together and is of a kind
 * to be carried as it is. read_jpx_structure picks the form by the leading signature and walks it;
 * walk_jp2 reads the boxes and hands the codestream box to the same walk_codestream that takes a
 * bare codestream. The first verdict other than Carried ends the check and is returned as it
 * stands. check_jpx then decodes the data with OpenJPEG and compares the image with the frame the
 * walk found, so the walk has to come first. The OpenJPEG functions are reached through one table,
 * set up on first use and shared by later checks.
 */
#include "encode/jpx_check.h"

#include <cstring>
#include <memory>
#include <new>

#ifndef VR8PDF_HAVE_OPENJPEG
// Without OpenJPEG the structure can still be read, but check_jpx then has no path that returns
// Carried.
#define VR8PDF_HAVE_OPENJPEG 0
#endif
#if VR8PDF_HAVE_OPENJPEG
#include <openjpeg.h>

#include "core/platform.h"
#endif

// Two steps: a walk of the boxes and marker segments of our own, which decides
// nothing OpenJPEG decides but keeps it from reading a hostile header (its
// size, its tiles, its lengths) before the bitmap header was compared; then
// OpenJPEG's decoding of every tile in its strict mode, reading only the data.
namespace {

constexpr uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                       0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
// Marker codes as be16 returns them, with the leading 0xFF byte included.
constexpr uint16_t kSoc = 0xFF4F;
constexpr uint16_t kSiz = 0xFF51;
constexpr uint16_t kCod = 0xFF52;
constexpr uint16_t kQcd = 0xFF5C;
constexpr uint16_t kSot = 0xFF90;
constexpr uint16_t kSod = 0xFF93;
constexpr uint16_t kEoc = 0xFFD9;
constexpr uint32_t kMaxTiles = 65535;  // Isot is 16 bits
// Colour space numbers of a "colr" box whose method is 1; read_jp2_header accepts no others there.
constexpr uint32_t kEnumeratedSrgb = 16;
constexpr uint32_t kEnumeratedGray = 17;

// The be readers check no bounds: the caller must have made sure that 2, 4 or 8 bytes are there.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted
    // by 24 would run into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t* p) {
    return (uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Turns a four-character box name into the number be32 reads from a box header, so that types
// compare as integers. The fifth char is the literal's closing zero.
uint32_t type_of(const char name[5]) {
    return be32(reinterpret_cast<const uint8_t*>(name));
}

// ---- The codestream ---------------------------------------------------------------

struct CodestreamFacts {
    // The size of the image area, with the offsets already subtracted, not the extent of the
    // reference grid.
    uint32_t width, height, components;
    // Tiles in the whole grid, and so the bound for every tile index in the codestream.
    uint32_t tiles;
    size_t length;  // to the end of its end marker
};

// Rounds up, as a partly filled last tile still counts: 1000 over 256 is 1255 / 256 = 4. The sum
// is made in 64 bits so that it cannot wrap; b must not be 0.
uint32_t ceil_div(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>((uint64_t{a} + b - 1) / b);
}

// The image and tile grid: 8-bit unsigned components, none subsampled, the
// offsets and tiles as the format requires them.
JpxVerdict read_siz(const uint8_t* s, size_t segment, CodestreamFacts& facts) {
    // s points at the segment's length field, which the length counts too. The fixed fields take
    // 38 bytes and each component 3, so 41 is the least, for one component.
    if (segment < 41) return JpxVerdict::Malformed;
    const uint32_t xsiz = be32(s + 4), ysiz = be32(s + 8), xo = be32(s + 12), yo = be32(s + 16);
    const uint32_t xt = be32(s + 20), yt = be32(s + 24), xto = be32(s + 28), yto = be32(s + 32);
    const uint16_t csiz = be16(s + 36);
    // The length must fit the component count exactly, 47 for three components; this also keeps
    // the component loop below inside the segment.
    if (csiz == 0 || segment != 38 + size_t{3} * csiz) return JpxVerdict::Malformed;
    // The image must not be empty, and its offset must lie in the first tile: with xto 0 and xt
    // 256, an xo of 255 passes and 256 is refused. These tests also keep the subtractions below
    // from wrapping.
    if (xo >= xsiz || yo >= ysiz || xt == 0 || yt == 0 || xto > xo || yto > yo ||
        uint64_t{xto} + xt <= xo || uint64_t{yto} + yt <= yo)
        return JpxVerdict::Malformed;
    // A 1000 by 600 image in 256 by 256 tiles without offsets gives 4 * 3 = 12 tiles. The product
    // is made in 64 bits, so the limit is tested on the true number.
    const uint64_t tiles = uint64_t{ceil_div(xsiz - xto, xt)} * ceil_div(ysiz - yto, yt);
    // Besides the range of tile indices, this bounds the table walk_codestream allocates with one
    // entry per tile.
    if (tiles > kMaxTiles) return JpxVerdict::Malformed;
    if (csiz != 1 && csiz != 3) return JpxVerdict::Unsupported;
    for (uint16_t c = 0; c < csiz; ++c) {
        const uint8_t* component = s + 38 + 3 * c;
        // A sampling step of 0 is invalid in the format, while a step above 1 is valid but not
        // taken, hence the two verdicts.
        if (component[1] == 0 || component[2] == 0) return JpxVerdict::Malformed;
        // The first byte holds the bit depth less one, with the sign in its top bit, so 7 means 8
        // bits unsigned. Steps of 1 give each component the size of the frame, which
        // image_is_the_frame later expects.
        if (component[0] != 7 || component[1] != 1 || component[2] != 1)
            return JpxVerdict::Unsupported;
    }
    facts.width = xsiz - xo;
    facts.height = ysiz - yo;
    facts.components = csiz;
    facts.tiles = static_cast<uint32_t>(tiles);
    return JpxVerdict::Carried;
}

// Marker segments from `at` up to the marker `until` (its offset left in
// `at`): each within the data, with a length of at least 2.
bool walk_segments(const uint8_t* data, size_t length, size_t& at, uint16_t until, bool& sawCod,
                   bool& sawQcd) {
    while (true) {
        // `at` must not exceed `length` on entry. Each step below is tested against the bytes left
        // before it is taken, so `length - at` does not wrap.
        if (length - at < 2) return false;
        const uint16_t marker = be16(data + at);
        // Anything but a marker here means that the length of the segment before led to the wrong
        // place.
        if ((marker >> 8) != 0xFF || marker < 0xFF30) return false;
        if (marker == until) return true;
        // Markers that delimit parts of the codestream cannot stand among segments. The test
        // follows the one for `until`, because SOT and SOD are themselves the markers the callers
        // look for.
        if (marker == kSoc || marker == kSiz || marker == kSot || marker == kSod || marker == kEoc)
            return false;
        at += 2;
        // 0xFF30 to 0xFF3F stand alone.
        if (marker <= 0xFF3F) continue;
        if (length - at < 2) return false;
        const uint16_t segment = be16(data + at);
        // The length counts its own two bytes but not the marker, so 2 is an empty segment, and
        // adding it to `at` lands on the next marker.
        if (segment < 2 || segment > length - at) return false;
        if (marker == kCod) sawCod = true;
        if (marker == kQcd) sawQcd = true;
        at += segment;
    }
}

// The tally of one tile, starting at zero. `seen` is both the number of parts met and the index
// the next one must have; in 16 bits it can reach 256, which no 8-bit index equals, instead of
// wrapping to 0.
struct TileParts {
    uint16_t seen;
    uint8_t declared;  // TNsot of its parts; 0 where none says
};

// A tile's parts come in order (TPsot 0, 1, ...), as many as any TNsot says.
bool count_tile_part(TileParts& parts, uint8_t index, uint8_t count, uint32_t& tilesSeen) {
    if (index != parts.seen) return false;
    // A count of 0 means that this part does not give the number; another part of the tile may.
    // Those that give it must agree.
    if (count != 0) {
        if (parts.declared != 0 && parts.declared != count) return false;
        parts.declared = count;
        // Refuses a part beyond the count: where 3 is declared, indices 0, 1 and 2 pass and 3 does
        // not. Too few parts show only at the end of the walk.
        if (index >= count) return false;
    }
    // Counts a tile at its first part only, so tilesSeen is the number of different tiles, however
    // many parts each has.
    if (parts.seen == 0) ++tilesSeen;
    ++parts.seen;
    return true;
}

// SOC, SIZ, the main header, tile parts each as long as its SOT says, EOC.
JpxVerdict walk_codestream(const uint8_t* data, size_t length, CodestreamFacts& facts) {
    // SIZ must follow SOC at once, since the tile count and image size are needed for all that
    // comes after.
    if (length < 4 || be16(data) != kSoc || be16(data + 2) != kSiz) return JpxVerdict::Malformed;
    if (length < 6) return JpxVerdict::Malformed;
    const uint16_t sizLength = be16(data + 4);
    // The segment starts at offset 4 with its own length, so this test lets read_siz read up to
    // that length, and leaves `at` below within the data.
    if (sizLength > length - 4) return JpxVerdict::Malformed;
    const JpxVerdict siz = read_siz(data + 4, sizLength, facts);
    if (siz != JpxVerdict::Carried) return siz;
    size_t at = 4 + sizLength;
    bool sawCod = false, sawQcd = false;
    // The main header must hold both the coding style (COD) and the quantization (QCD), which
    // apply to every tile that does not bring its own.
    if (!walk_segments(data, length, at, kSot, sawCod, sawQcd) || !sawCod || !sawQcd)
        return JpxVerdict::Malformed;
    // Every tile needs its parts: OpenJPEG draws a missing one as mid-gray
    // without a complaint, and counts parts only where TNsot gives their number.
    // Out of memory the table is not had and the data not taken, as when
    // OpenJPEG's own allocations fail; no throw, which ends the host's process
    // on Windows when memory has run out.
    const std::unique_ptr<TileParts[]> tiles(new (std::nothrow) TileParts[facts.tiles]());
    if (!tiles) return JpxVerdict::Malformed;
    uint32_t tilesSeen = 0;
    bool tilePartSeen = false;
    // Stops at the first marker that is not SOT; the test after the loop then demands that it is
    // the end marker.
    while (length - at >= 2 && be16(data + at) == kSot) {
        const size_t sot = at;
        // SOT takes 12 bytes: the marker, a length of 10, the tile index (2), the part's length
        // (4), the part's index and the count of parts (1 each).
        if (length - at < 12 || be16(data + at + 2) != 10) return JpxVerdict::Malformed;
        const uint16_t tile = be16(data + at + 4);
        const uint32_t partLength = be32(data + at + 6);
        // Has to come before the tile's entry in the table is touched.
        if (tile >= facts.tiles) return JpxVerdict::Malformed;
        if (!count_tile_part(tiles[tile], data[at + 10], data[at + 11], tilesSeen))
            return JpxVerdict::Malformed;
        at += 12;
        // COD and QCD are optional in a tile part, so what is found here is not looked at.
        bool cod = false, qcd = false;
        if (!walk_segments(data, length, at, kSod, cod, qcd)) return JpxVerdict::Malformed;
        // Steps over SOD, which walk_segments found in full; the compressed data starts here.
        at += 2;
        if (partLength == 0) {
            // The last tile part runs to the end marker at the data's end.
            if (length - at < 2 || be16(data + length - 2) != kEoc) return JpxVerdict::Malformed;
            // Leaves `at` on the end marker, which also ends the loop: no tile part can follow one
            // of length 0.
            at = length - 2;
        } else {
            // The length counts from the SOT marker, so it covers at least the header just walked.
            // A part at 120 with length 500 leads to 620. As `at` cannot move back, the loop comes
            // to an end.
            if (partLength < at - sot || partLength > length - sot) return JpxVerdict::Malformed;
            at = sot + partLength;
        }
        tilePartSeen = true;
    }
    if (!tilePartSeen || length - at < 2 || be16(data + at) != kEoc) return JpxVerdict::Malformed;
    // Indices are below facts.tiles and each tile is counted once, so equal numbers mean that no
    // tile lacks a part.
    if (tilesSeen != facts.tiles) return JpxVerdict::Malformed;
    // Finds tiles with fewer parts than declared; where no part gave a count, however many came
    // are accepted.
    for (uint32_t tile = 0; tile < facts.tiles; ++tile)
        if (tiles[tile].declared != 0 && tiles[tile].seen != tiles[tile].declared)
            return JpxVerdict::Malformed;
    // Bytes after the end marker are left out of the length and not refused here; walk_jp2 refuses
    // them inside its box.
    facts.length = at + 2;
    return JpxVerdict::Carried;
}

// ---- The JP2 file -------------------------------------------------------------------

struct Box {
    uint32_t type;
    // Points into the caller's data and owns nothing.
    const uint8_t* content;
    size_t length;  // of the content
};

// The box at `at` (moved past it), within `length`.
bool next_box(const uint8_t* data, size_t length, size_t& at, Box& box) {
    // As in walk_segments, `at` must not exceed `length` on entry.
    if (length - at < 8) return false;
    const uint32_t declared = be32(data + at);
    box.type = be32(data + at + 4);
    size_t header = 8;
    uint64_t total = declared;
    // A length of 0 means that the box runs to the end of what encloses it, and 1 that the real
    // length follows in 64 bits.
    if (declared == 0) {
        total = length - at;
    } else if (declared == 1) {
        if (length - at < 16) return false;
        total = be64(data + at + 8);
        header = 16;
    }
    // The length includes the header, so 2 to 7 are refused and each box moves `at` on by at least
    // 8. Being within the data, the total also fits size_t. A box of 22 bytes has 14 of content.
    if (total < header || total > length - at) return false;
    box.content = data + at + header;
    box.length = static_cast<size_t>(total) - header;
    at += static_cast<size_t>(total);
    return true;
}

// What read_jp2_header gathers from the header boxes, kept until walk_jp2 compares the size and
// components with the codestream's.
struct HeaderFacts {
    bool ihdr = false, colr = false;
    uint32_t width = 0, height = 0, components = 0;
};

// The JP2 header: its image header first, one colour box ("colr") readers
// agree on (sRGB or gray, or an ICC profile), and no palette or channel
// definitions, which readers apply each in their own way.
JpxVerdict read_jp2_header(const Box& jp2h, HeaderFacts& facts) {
    size_t at = 0;
    Box box{};
    bool first = true;
    while (at < jp2h.length) {
        if (!next_box(jp2h.content, jp2h.length, at, box)) return JpxVerdict::Malformed;
        // Works both ways: the first box must be the image header, and no later one may be. The
        // component count is therefore known when a colour box is read.
        if (first != (box.type == type_of("ihdr"))) return JpxVerdict::Malformed;
        first = false;
        if (box.type == type_of("ihdr")) {
            if (box.length != 14) return JpxVerdict::Malformed;
            // The image header gives the height before the width.
            facts.height = be32(box.content);
            facts.width = be32(box.content + 4);
            facts.components = be16(box.content + 8);
            // 8 bits unsigned, wavelet coding (7).
            if (box.content[10] != 7 || box.content[11] != 7) return JpxVerdict::Unsupported;
            facts.ihdr = true;
        } else if (box.type == type_of("colr")) {
            // Readers take the first colour box.
            if (facts.colr) continue;
            // Method, precedence and approximation take a byte each, before the colour space
            // number or the profile.
            if (box.length < 3) return JpxVerdict::Malformed;
            const uint8_t method = box.content[0];
            if (method == 1) {
                if (box.length != 7) return JpxVerdict::Malformed;
                const uint32_t space = be32(box.content + 3);
                if (space != kEnumeratedSrgb && space != kEnumeratedGray)
                    return JpxVerdict::Unsupported;
                // Gray goes with one component and sRGB with three; a mismatch either way is
                // refused.
                if ((space == kEnumeratedGray) != (facts.components == 1))
                    return JpxVerdict::Unsupported;
            } else if (method != 2) {
                return JpxVerdict::Unsupported;
            }
            // With method 2 the ICC profile itself is not looked into.
            facts.colr = true;
        } else if (box.type == type_of("pclr") || box.type == type_of("cmap") ||
                   box.type == type_of("cdef")) {
            return JpxVerdict::Unsupported;
        }
    }
    // A header that lacks either box, an empty one included, is malformed.
    return facts.ihdr && facts.colr ? JpxVerdict::Carried : JpxVerdict::Malformed;
}

bool brands_jp2(const Box& ftyp) {
    // The brand and the minor version take 4 bytes each, then come compatible brands of 4 bytes. A
    // length of 12 holds one of them, 14 is refused; the loop below thus reads whole entries only.
    if (ftyp.length < 8 || (ftyp.length - 8) % 4 != 0) return false;
    if (be32(ftyp.content) == type_of("jp2 ")) return true;
    for (size_t at = 8; at < ftyp.length; at += 4)
        if (be32(ftyp.content + at) == type_of("jp2 ")) return true;
    return false;
}

// Signature, file type, the JP2 header, then the one codestream, whose image
// the header describes.
JpxVerdict walk_jp2(const uint8_t* data, size_t length, JpxFrame& frame) {
    // The caller has compared the signature already, so the data is at least this long.
    size_t at = sizeof kJp2Signature;
    Box box{};
    if (!next_box(data, length, at, box) || box.type != type_of("ftyp") || !brands_jp2(box))
        return JpxVerdict::Malformed;
    HeaderFacts header;
    bool sawHeader = false, sawCodestream = false;
    CodestreamFacts facts{};
    while (at < length) {
        if (!next_box(data, length, at, box)) return JpxVerdict::Malformed;
        if (box.type == type_of("jp2h")) {
            // The header must come once and before the codestream. Boxes of other types are
            // stepped over wherever they stand.
            if (sawHeader || sawCodestream) return JpxVerdict::Malformed;
            sawHeader = true;
            const JpxVerdict verdict = read_jp2_header(box, header);
            if (verdict != JpxVerdict::Carried) return verdict;
        } else if (box.type == type_of("jp2c")) {
            if (!sawHeader || sawCodestream) return JpxVerdict::Malformed;
            sawCodestream = true;
            const JpxVerdict verdict = walk_codestream(box.content, box.length, facts);
            if (verdict != JpxVerdict::Carried) return verdict;
            // The end marker must be the last thing in the box.
            if (facts.length != box.length) return JpxVerdict::Malformed;
        }
    }
    if (!sawCodestream) return JpxVerdict::Malformed;
    // The two descriptions must agree, as a reader may go by either of them.
    if (header.width != facts.width || header.height != facts.height ||
        header.components != facts.components)
        return JpxVerdict::Malformed;
    frame.width = facts.width;
    frame.height = facts.height;
    frame.components = facts.components;
    frame.jp2 = true;
    // The whole file is carried, boxes after the codestream included, unlike a bare codestream,
    // which is cut at its end marker.
    frame.length = length;
    return JpxVerdict::Carried;
}

// ---- OpenJPEG ------------------------------------------------------------------------

#if VR8PDF_HAVE_OPENJPEG

// The OpenJPEG functions the check calls, under their own names.
struct OpenJpeg {
    // The types come from openjpeg.h, so a call through the table is checked by the compiler like
    // a direct one.
    decltype(&::opj_stream_create) opj_stream_create;
    decltype(&::opj_stream_destroy) opj_stream_destroy;
    decltype(&::opj_stream_set_user_data) opj_stream_set_user_data;
    decltype(&::opj_stream_set_user_data_length) opj_stream_set_user_data_length;
    decltype(&::opj_stream_set_read_function) opj_stream_set_read_function;
    decltype(&::opj_stream_set_skip_function) opj_stream_set_skip_function;
    decltype(&::opj_stream_set_seek_function) opj_stream_set_seek_function;
    decltype(&::opj_create_decompress) opj_create_decompress;
    decltype(&::opj_destroy_codec) opj_destroy_codec;
    decltype(&::opj_set_error_handler) opj_set_error_handler;
    decltype(&::opj_set_warning_handler) opj_set_warning_handler;
    decltype(&::opj_set_info_handler) opj_set_info_handler;
    decltype(&::opj_set_default_decoder_parameters) opj_set_default_decoder_parameters;
    decltype(&::opj_setup_decoder) opj_setup_decoder;
    decltype(&::opj_decoder_set_strict_mode) opj_decoder_set_strict_mode;
    decltype(&::opj_read_header) opj_read_header;
    decltype(&::opj_decode) opj_decode;
    decltype(&::opj_end_decompress) opj_end_decompress;
    decltype(&::opj_image_destroy) opj_image_destroy;
};

#if defined(_WIN32)

// The Windows DLL carries OpenJPEG inside.
const OpenJpeg* openjpeg() {
    // Filled by position, so the order must be that of the struct. The three handler setters share
    // one signature, and swapping them would still compile.
    static const OpenJpeg linked = {opj_stream_create,
                                    opj_stream_destroy,
                                    opj_stream_set_user_data,
                                    opj_stream_set_user_data_length,
                                    opj_stream_set_read_function,
                                    opj_stream_set_skip_function,
                                    opj_stream_set_seek_function,
                                    opj_create_decompress,
                                    opj_destroy_codec,
                                    opj_set_error_handler,
                                    opj_set_warning_handler,
                                    opj_set_info_handler,
                                    opj_set_default_decoder_parameters,
                                    opj_setup_decoder,
                                    opj_decoder_set_strict_mode,
                                    opj_read_header,
                                    opj_decode,
                                    opj_end_decompress,
                                    opj_image_destroy};
    return &linked;
}

#else

// Looks one function up and casts it to the type of its field. The cast checks nothing, so name
// and field must match in each call. `complete` is only ever cleared, so one failed lookup marks
// the whole table.
template <typename Function>
void bind(void* library, const char* name, Function& function, bool& complete) {
    void* symbol = platform_library_symbol(library, name);
    if (symbol == nullptr) complete = false;
    function = reinterpret_cast<Function>(symbol);
}

std::unique_ptr<OpenJpeg> load_openjpeg() {
    // The handle is not released here, as the pointers in the table need the library to stay
    // mapped.
    void* library = platform_load_library(VR8PDF_OPENJPEG_SONAME);
    if (library == nullptr) return nullptr;
    auto calls = std::unique_ptr<OpenJpeg>(new (std::nothrow) OpenJpeg{});
    if (!calls) return nullptr;
    bool complete = true;
    bind(library, "opj_stream_create", calls->opj_stream_create, complete);
    bind(library, "opj_stream_destroy", calls->opj_stream_destroy, complete);
    bind(library, "opj_stream_set_user_data", calls->opj_stream_set_user_data, complete);
    bind(library, "opj_stream_set_user_data_length", calls->opj_stream_set_user_data_length,
         complete);
    bind(library, "opj_stream_set_read_function", calls->opj_stream_set_read_function, complete);
    bind(library, "opj_stream_set_skip_function", calls->opj_stream_set_skip_function, complete);
    bind(library, "opj_stream_set_seek_function", calls->opj_stream_set_seek_function, complete);
    bind(library, "opj_create_decompress", calls->opj_create_decompress, complete);
    bind(library, "opj_destroy_codec", calls->opj_destroy_codec, complete);
    bind(library, "opj_set_error_handler", calls->opj_set_error_handler, complete);
    bind(library, "opj_set_warning_handler", calls->opj_set_warning_handler, complete);
    bind(library, "opj_set_info_handler", calls->opj_set_info_handler, complete);
    bind(library, "opj_set_default_decoder_parameters", calls->opj_set_default_decoder_parameters,
         complete);
    bind(library, "opj_setup_decoder", calls->opj_setup_decoder, complete);
    bind(library, "opj_decoder_set_strict_mode", calls->opj_decoder_set_strict_mode, complete);
    bind(library, "opj_read_header", calls->opj_read_header, complete);
    bind(library, "opj_decode", calls->opj_decode, complete);
    bind(library, "opj_end_decompress", calls->opj_end_decompress, complete);
    bind(library, "opj_image_destroy", calls->opj_image_destroy, complete);
    // All or nothing: a library that lacks even one of the functions counts as no library, so
    // callers need not test single pointers.
    return complete ? std::move(calls) : nullptr;
}

// Loaded when the first JPEG 2000 page is checked, so that a host that never
// hands one over maps no OpenJPEG; null when the system has none (the page is
// refused as a kind the plug-in cannot check).
const OpenJpeg* openjpeg() {
    // Initialized once, even with several threads calling. A failed load is kept as well and not
    // tried again.
    static const std::unique_ptr<OpenJpeg> loaded = load_openjpeg();
    return loaded.get();
}

#endif

// A read position in the caller's memory, which must outlive the stream. The callbacks keep `at`
// no greater than `length`, so the bytes left never wrap.
struct Source {
    const uint8_t* data;
    size_t length;
    size_t at;
};

OPJ_SIZE_T read_source(void* buffer, OPJ_SIZE_T count, void* user) {
    Source& source = *static_cast<Source*>(user);
    const size_t left = source.length - source.at;
    // OpenJPEG takes -1 as the end of the stream. A read that finds fewer bytes than asked for
    // returns those first.
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    const size_t taken = count < left ? count : left;
    std::memcpy(buffer, source.data + source.at, taken);
    source.at += taken;
    return taken;
}

OPJ_OFF_T skip_source(OPJ_OFF_T count, void* user) {
    Source& source = *static_cast<Source*>(user);
    // A negative count moves back, and is refused if it would pass the start.
    if (count < 0) {
        const size_t back = static_cast<size_t>(-count);
        if (back > source.at) return -1;
        source.at -= back;
        return count;
    }
    const size_t left = source.length - source.at;
    // A skip past the end stops there and returns the distance moved: from 90 of 100, a skip of 25
    // returns 10. The comparison is in 64 bits, before the count is narrowed to size_t.
    const size_t taken = static_cast<uint64_t>(count) < left ? static_cast<size_t>(count) : left;
    source.at += taken;
    return static_cast<OPJ_OFF_T>(taken);
}

OPJ_BOOL seek_source(OPJ_OFF_T to, void* user) {
    Source& source = *static_cast<Source*>(user);
    // The end itself is a valid target; the next read then reports the end of the stream.
    if (to < 0 || static_cast<uint64_t>(to) > source.length) return OPJ_FALSE;
    source.at = static_cast<size_t>(to);
    return OPJ_TRUE;
}

// Any error or warning refuses the data: OpenJPEG conceals damage with a warning.
void note_complaint(const char*, void* user) {
    *static_cast<bool*>(user) = true;
}
// Progress messages go here, so that they do not count as complaints.
void say_nothing(const char*, void*) {}

bool image_is_the_frame(const opj_image_t& image, const JpxFrame& frame) {
    if (image.numcomps != frame.components || image.x1 - image.x0 != frame.width ||
        image.y1 - image.y0 != frame.height)
        return false;
    // Checks that every component was really decoded, with samples present, in the depth and size
    // the walk promised.
    for (uint32_t c = 0; c < image.numcomps; ++c) {
        const opj_image_comp_t& component = image.comps[c];
        if (component.data == nullptr || component.prec != 8 || component.sgnd != 0 ||
            component.w != frame.width || component.h != frame.height)
            return false;
    }
    return true;
}

bool openjpeg_decodes(const OpenJpeg& calls, const uint8_t* data, size_t length,
                      const JpxFrame& frame) {
    Source source{data, length, 0};
    opj_stream_t* stream = calls.opj_stream_create(64 * 1024, OPJ_TRUE);
    if (stream == nullptr) return false;
    // No free function is given, because the source lives on this stack frame; the stream is
    // destroyed before the function returns.
    calls.opj_stream_set_user_data(stream, &source, nullptr);
    calls.opj_stream_set_user_data_length(stream, length);
    calls.opj_stream_set_read_function(stream, read_source);
    calls.opj_stream_set_skip_function(stream, skip_source);
    calls.opj_stream_set_seek_function(stream, seek_source);
    opj_codec_t* codec = calls.opj_create_decompress(frame.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    bool complained = false;
    bool decoded = false;
    opj_image_t* image = nullptr;
    opj_dparameters_t parameters;
    calls.opj_set_default_decoder_parameters(&parameters);
    if (codec != nullptr) {
        // Set before the decoder is used, so that complaints about the header count too. The codec
        // keeps the address of `complained`, which therefore has to outlive it.
        calls.opj_set_error_handler(codec, note_complaint, &complained);
        calls.opj_set_warning_handler(codec, note_complaint, &complained);
        calls.opj_set_info_handler(codec, say_nothing, nullptr);
        // The chain keeps the calls in the order OpenJPEG needs and stops at the first that fails.
        // Strict mode is on before anything is read, so that a truncated codestream fails instead
        // of being decoded in part.
        decoded = calls.opj_setup_decoder(codec, &parameters) &&
                  calls.opj_decoder_set_strict_mode(codec, OPJ_TRUE) &&
                  calls.opj_read_header(stream, codec, &image) && image != nullptr &&
                  calls.opj_decode(codec, stream, image) && calls.opj_end_decompress(codec, stream);
        // Calls can succeed and still have warned, so the flag is tested apart. The image is
        // dereferenced only where `decoded` holds, which includes that it is not null.
        decoded = decoded && !complained && image_is_the_frame(*image, frame);
    }
    // A failed decode can leave an image behind, so it is released whatever the outcome.
    if (image != nullptr) calls.opj_image_destroy(image);
    if (codec != nullptr) calls.opj_destroy_codec(codec);
    calls.opj_stream_destroy(stream);
    return decoded;
}

#endif

}  // namespace

// Whether check_jpx can accept anything at all. Where the library is loaded at run time, the first
// call may load it.
bool jpx_check_available() {
#if VR8PDF_HAVE_OPENJPEG
    return openjpeg() != nullptr;
#else
    return false;
#endif
}

JpxVerdict read_jpx_structure(const uint8_t* data, size_t length, JpxFrame* frame) {
    // Null data is malformed whatever the length says.
    if (data == nullptr) return JpxVerdict::Malformed;
    JpxFrame read{};
    JpxVerdict verdict = JpxVerdict::Malformed;
    // Data with the signature is judged as a JP2 file only; if that fails, it is not tried as a
    // bare codestream.
    if (length >= sizeof kJp2Signature &&
        std::memcmp(data, kJp2Signature, sizeof kJp2Signature) == 0) {
        verdict = walk_jp2(data, length, read);
    } else {
        CodestreamFacts facts{};
        verdict = walk_codestream(data, length, facts);
        // Copied even when the walk failed, which does no harm, since the verdict is tested before
        // anything is passed on.
        read = {facts.width, facts.height, facts.components, false, facts.length};
    }
    if (verdict != JpxVerdict::Carried) return verdict;
    if (uint64_t{read.width} * read.height * read.components > jpx_sample_limit(length))
        return JpxVerdict::Unsupported;
    // The caller's frame is written only on Carried, and may be null if just the verdict is
    // wanted.
    if (frame != nullptr) *frame = read;
    return JpxVerdict::Carried;
}

JpxVerdict check_jpx(const uint8_t* data, size_t length, JpxFrame* frame) {
    // Read into a local, so that the caller's frame stays untouched if OpenJPEG refuses the data
    // afterwards.
    JpxFrame read{};
    const JpxVerdict verdict = read_jpx_structure(data, length, &read);
    if (verdict != JpxVerdict::Carried) return verdict;
#if VR8PDF_HAVE_OPENJPEG
    const OpenJpeg* calls = openjpeg();
    if (calls == nullptr) return JpxVerdict::Unsupported;
    // Hands over read.length and not length, so the decoder sees the same bytes the frame reports,
    // without what follows the end marker of a bare codestream.
    if (!openjpeg_decodes(*calls, data, read.length, read)) return JpxVerdict::Malformed;
    if (frame != nullptr) *frame = read;
    return JpxVerdict::Carried;
#else
    (void)frame;
    // The structure held together, but nothing here can decode the data, so it is refused as a
    // kind that cannot be checked.
    return JpxVerdict::Unsupported;
#endif
}
