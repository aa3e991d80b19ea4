// TIFF through libtiff; every directory is a page. Bilevel, gray, palette, RGB
// and CMYK pages of unsigned samples keep their kind (CMYK its inks, or 24-bit
// rows converted from them): stored as strips of interleaved samples they are
// read a scanline at a time; as tiles, or as planes of 8- or 16-bit samples,
// a band of rows (a strip, or a row of tiles) at a time, its samples
// interleaved here. Every other kind (YCbCr, Lab, samples of other depths,
// planes of samples narrower than a byte) goes through libtiff's RGBA
// interface and becomes 24-bit rows, band by band. Rows are read as stored (from the last band up,
// for the orientations that only reverse the rows); the page's Orientation tag and its ICC profile
// (tag 34675) are applied afterwards. The Orientation tag of the directory is the page's; an EXIF
// directory inside a TIFF holds none of its own.
//
// The memory limit counts the band and the strip or tile it is put together
// from, and what libtiff holds for the RGBA interface: a decoded strip or
// tile, one per plane for separate planes. The work budget counts tiles whole,
// also the parts beyond the picture's edges.
//
// Messages of libtiff go to handlers of the open file, never to the process-wide
// handlers, which the plug-in's own TIFF coder sets for itself.
#include "readers/read_tiff.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "pixels/rgb_order.h"
#include "readers/finished_page.h"
#include "readers/orientation.h"

namespace reader {
namespace {

constexpr const char* kFormat = "TIFF";
// Bytes of samples a byte may decode to. Fax coding takes one bit for a row like
// the one above it, whatever its width: blank pages reach the most, a blank page
// at 600 dpi in Group 4 (ImageMagick) 4,219, a typed letter 16. Other codings
// make at most about a thousand bytes (Deflate 1,032, LZW a little more,
// PackBits 64, JPEG 512) of one; real files reach 768 (a blank RGB page in
// Deflate), photos less than 25.
constexpr uint64_t kFaxBytesPerByte = 8192;
constexpr uint64_t kOtherBytesPerByte = 4096;

// A size past any budget stays past it, without wrapping in the sums and
// products it goes into.
constexpr uint64_t kPastAnyBudget = UINT64_MAX / 8;

uint64_t product_within_reach(std::initializer_list<uint64_t> factors) {
    uint64_t product = 1;
    for (const uint64_t factor : factors) {
        if (factor != 0 && product > kPastAnyBudget / factor) return kPastAnyBudget;
        product *= factor;
    }
    return product;
}

uint64_t bytes_per_byte(uint16_t compression) {
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                     compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
    return fax ? kFaxBytesPerByte : kOtherBytesPerByte;
}

struct TiffFile {
    TIFF* tiff = nullptr;
    char message[256] = {};  // the first error of the last operation
    char warning[256] = {};  // its first warning: damaged data is often only warned about
    int activePage = -1;     // the page whose directory is current and being read
    int64_t length = 0;
    uint64_t decodedBytes = 0;  // of all pages together: the file's bytes pay for them all

    TiffFile() = default;
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    ~TiffFile() {
        if (tiff != nullptr) TIFFClose(tiff);
    }
    void clear_message() {
        message[0] = '\0';
        warning[0] = '\0';
    }
    std::string failure(const std::string& what) const {
        const char* reason = message[0] != '\0' ? message : warning;
        return std::string(ends_too_soon(reason) ? "truncated TIFF: " : "bad TIFF file: ") + what +
               (reason[0] != '\0' ? std::string(": ") + reason : "");
    }
    // libtiff's words when a directory, a tag's values or a strip lie beyond the
    // end of the file.
    static bool ends_too_soon(const char* reason) {
        return std::strstr(reason, "Read error") != nullptr ||
               std::strstr(reason, "Can not read") != nullptr;
    }
};

// The first message of an operation is kept: later ones tend to follow from it.
__attribute__((format(printf, 3, 0))) void keep_first(char (&buffer)[256], const char* module,
                                                      const char* format, va_list arguments) {
    if (buffer[0] != '\0') return;
    size_t used = 0;
    if (module != nullptr && module[0] != '\0') {
        const int written = std::snprintf(buffer, sizeof buffer, "%s: ", module);
        used = written < 0 ? 0 : std::min(static_cast<size_t>(written), sizeof buffer - 1);
    }
    (void)std::vsnprintf(buffer + used, sizeof buffer - used, format, arguments);
}

// Codecs name the module after the file, which the caller names already.
const char* module_unless_file_name(TIFF* tiff, const char* module) {
    if (tiff != nullptr && module != nullptr && std::strcmp(module, TIFFFileName(tiff)) == 0)
        return nullptr;
    return module;
}

__attribute__((format(printf, 4, 0))) int keep_tiff_error(TIFF* tiff, void* userData,
                                                          const char* module, const char* format,
                                                          va_list arguments) {
    if (userData != nullptr)
        keep_first(static_cast<TiffFile*>(userData)->message, module_unless_file_name(tiff, module),
                   format, arguments);
    return 1;
}

// Warnings of the JPEG codec after which every sample is decoded all the same:
// the strip's or tile's size and the sampling factors that libtiff corrects from
// the JPEG data itself, and bytes that libjpeg skips between its segments.
bool is_harmless_warning(const char* warning) {
    for (const char* harmless :
         {"Improper JPEG strip/tile size", "Improper JPEG sampling factors",
          "Invalid SOS parameters for sequential JPEG", "extraneous bytes before marker"}) {
        if (std::strstr(warning, harmless) != nullptr) return true;
    }
    return false;
}

__attribute__((format(printf, 4, 0))) int keep_tiff_warning(TIFF* tiff, void* userData,
                                                            const char* module, const char* format,
                                                            va_list arguments) {
    if (userData == nullptr) return 1;
    char text[256] = {};
    keep_first(text, module_unless_file_name(tiff, module), format, arguments);
    char(&kept)[256] = static_cast<TiffFile*>(userData)->warning;
    if (kept[0] == '\0' && !is_harmless_warning(text)) std::memcpy(kept, text, sizeof kept);
    return 1;
}

struct OpenOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

enum class AlphaKind { None, Straight, Premultiplied };

// How the rows of a page become the host's.
enum class Mode {
    Indices,  // palette or bilevel indices, kept or widened to 4 bits; with alpha 8-bit
    Samples,  // gray or RGB samples of 2 to 16 bits, possibly with alpha
    Cmyk,     // 8-bit inks (16-bit ones cut to 8), kept, or through the profile or the plain
              // ink formula
    Rgba,     // libtiff's RGBA interface, band by band
};

struct TiffPage {
    tdir_t directory = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;
    uint16_t samples = 0;
    uint16_t photometric = 0;
    uint16_t compression = 0;
    Mode mode = Mode::Rgba;
    uint16_t outputBits = 24;
    uint16_t colorChannels = 1;  // Samples mode: 1 gray, 3 RGB
    bool deep = false;      // Samples mode: 16-bit samples kept, big-endian (outputBits 16 or 48)
    bool inksKept = false;  // Cmyk mode: the inks kept as they are (outputBits 32)
    bool minIsWhite = false;
    AlphaKind alpha = AlphaKind::None;
    bool keepAlpha = false;    // colours (inks) straight, alpha beside the rows
    uint32_t bandRows = 0;     // rows decoded at once: a strip, or a row of tiles
    uint64_t decodeBytes = 0;  // the band and the strip or tile it is put together from
    // Scanline modes: tiles, or planes stored one after another, are decoded a
    // band at a time and interleaved into stored rows.
    bool tiled = false;
    bool separate = false;
    uint32_t unitWidth = 0;     // pixels across a strip or tile
    uint32_t unitRows = 0;      // rows of a tile, or of a full strip
    uint64_t unitRowBytes = 0;  // bytes of one of its rows (of one plane when separate)
    uint64_t workBytes = 0;     // samples decoded for the page, tiles whole
    uint16_t orientation = ORIENTATION_TOPLEFT;
    // Rows handed over from the last stored row up, a strip (or band) at a time,
    // for the orientations that only reverse the rows.
    bool bottomUp = false;
    std::vector<uint8_t> profile;
    std::vector<RGBQUAD> palette;
    int32_t xPixelsPerMeter = 0;
    int32_t yPixelsPerMeter = 0;
    std::string missingData;  // why data of the page is not in the file, if it is not
    ImageInfo::CodedFax codedFax;
};

// ---- Reading one directory's description ----------------------------------------

uint16_t field16(TIFF* tiff, ttag_t tag, uint16_t fallback) {
    uint16_t value = fallback;
    if (TIFFGetFieldDefaulted(tiff, tag, &value) != 1) value = fallback;
    return value;
}

AlphaKind alpha_of_extra_samples(TIFF* tiff) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) != 1 || count == 0 ||
        kinds == nullptr)
        return AlphaKind::None;
    if (kinds[0] == EXTRASAMPLE_ASSOCALPHA) return AlphaKind::Premultiplied;
    if (kinds[0] == EXTRASAMPLE_UNASSALPHA) return AlphaKind::Straight;
    return AlphaKind::None;
}

void read_resolution(TIFF* tiff, TiffPage& page) {
    float x = 0, y = 0;
    const uint16_t unit = field16(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) != 1) x = 0;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) != 1) y = x;
    if (unit == RESUNIT_INCH) {
        page.xPixelsPerMeter = pixels_per_meter_from_inch(x);
        page.yPixelsPerMeter = pixels_per_meter_from_inch(y);
    } else if (unit == RESUNIT_CENTIMETER) {
        page.xPixelsPerMeter = pixels_per_meter_from_centimeter(x);
        page.yPixelsPerMeter = pixels_per_meter_from_centimeter(y);
    }
}

// TIFF colour maps hold 16-bit values, but some writers put 8-bit values in them.
std::vector<RGBQUAD> read_color_map(TIFF* tiff, uint16_t bits) {
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr ||
        green == nullptr || blue == nullptr)
        return {};
    const size_t count = size_t{1} << bits;
    bool eightBit = true;
    for (size_t i = 0; i < count; ++i) {
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
    }
    const unsigned shift = eightBit ? 0 : 8;
    std::vector<RGBQUAD> palette(count);
    for (size_t i = 0; i < count; ++i) {
        palette[i] = make_color(static_cast<uint8_t>(red[i] >> shift),
                                static_cast<uint8_t>(green[i] >> shift),
                                static_cast<uint8_t>(blue[i] >> shift));
    }
    return palette;
}

// Strips, or tiles, of interleaved samples or of one plane each: the units the
// stored rows are decoded in. Tiles whose rows do not end on a byte boundary
// (a width off the standard multiple of 16), and planes of samples narrower
// than a byte, are left to libtiff's RGBA interface.
bool choose_layout(TIFF* tiff, TiffPage& page) {
    page.tiled = TIFFIsTiled(tiff) != 0;
    page.separate = page.samples > 1 && field16(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ==
                                            PLANARCONFIG_SEPARATE;
    if (page.separate && page.bits != 8 && page.bits != 16) return false;
    const uint64_t samplesPerUnitPixel = page.separate ? 1 : page.samples;
    uint32_t rows = 0;
    if (page.tiled) {
        uint32_t tileWidth = 0;
        if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) != 1 ||
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &rows) != 1 || tileWidth == 0 || rows == 0 ||
            (uint64_t{tileWidth} * samplesPerUnitPixel * page.bits) % 8 != 0)
            return false;
        page.unitWidth = tileWidth;
        page.unitRows = rows;
        page.bandRows = std::min(rows, page.height);
    } else {
        page.unitWidth = page.width;
        page.bandRows = TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows) == 1 && rows > 0
                            ? std::min(rows, page.height)
                            : page.height;
        page.unitRows = page.bandRows;
    }
    page.unitRowBytes = (uint64_t{page.unitWidth} * samplesPerUnitPixel * page.bits + 7) / 8;
    return true;
}

// Pages of the common kinds are read by stored row and keep their kind.
bool choose_scanline_mode(TIFF* tiff, TiffPage& page) {
    if (!choose_layout(tiff, page)) return false;
    const uint16_t bits = page.bits;
    const bool wide = bits == 8 || bits == 16;
    switch (page.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            page.minIsWhite = page.photometric == PHOTOMETRIC_MINISWHITE;
            if (page.samples == 1 && bits == 1) {
                page.mode = Mode::Indices;
                page.palette = {make_color(0, 0, 0), make_color(255, 255, 255)};
                if (page.minIsWhite) std::swap(page.palette[0], page.palette[1]);
                page.outputBits = 1;
                return true;
            }
            if ((page.samples == 1 && (bits == 2 || bits == 4 || wide)) ||
                (page.samples >= 2 && wide)) {
                page.mode = Mode::Samples;
                page.colorChannels = 1;
                page.outputBits = 8;
                page.palette = gray_palette();
                return true;
            }
            return false;
        case PHOTOMETRIC_PALETTE:
            // Indices alone, or each with its (straight) alpha, which become
            // 8-bit indices beside their alpha.
            if (!(page.samples == 1 || (page.samples == 2 && page.alpha == AlphaKind::Straight)) ||
                !(bits == 1 || bits == 2 || bits == 4 || bits == 8))
                return false;
            page.palette = read_color_map(tiff, bits);
            if (page.palette.empty()) return false;
            page.mode = Mode::Indices;
            page.outputBits = page.samples == 2 ? 8 : indexed_output_bits(bits, page.palette);
            return true;
        case PHOTOMETRIC_RGB:
            if (page.samples < 3 || !wide) return false;
            page.mode = Mode::Samples;
            page.colorChannels = 3;
            page.outputBits = 24;
            return true;
        case PHOTOMETRIC_SEPARATED:
            if (field16(tiff, TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK || page.samples < 4 ||
                !wide)
                return false;
            page.mode = Mode::Cmyk;
            page.outputBits = 24;
            return true;
        default:
            return false;
    }
}

// What TIFFRGBAImageGet allocates for itself: a decoded strip or tile, one for
// each colour plane (and alpha) when the planes are separate.
uint64_t libtiff_rgba_bytes(TIFF* tiff, const TiffPage& page) {
    const uint64_t unit = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    if (unit == 0) return 0;
    const bool separate =
        field16(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    const uint64_t planes = separate ? (page.alpha != AlphaKind::None ? 4 : 3) : 1;
    return std::min(unit, kPastAnyBudget) * planes;
}

bool choose_rgba_mode(TIFF* tiff, TiffPage& page, std::string& error) {
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff, message) != 1) {
        error = std::string("TIFF page is not supported: ") + message;
        return false;
    }
    page.mode = Mode::Rgba;
    page.outputBits = 24;
    page.palette.clear();
    page.tiled = page.separate = false;
    uint32_t band = page.height;
    uint32_t rows = 0;
    const ttag_t tag = TIFFIsTiled(tiff) ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP;
    if (TIFFGetFieldDefaulted(tiff, tag, &rows) == 1 && rows > 0)
        band = std::min(rows, page.height);
    page.bandRows = band;
    // libtiff premultiplies straight alpha of colour images, not of gray ones.
    const bool gray =
        page.photometric == PHOTOMETRIC_MINISBLACK || page.photometric == PHOTOMETRIC_MINISWHITE;
    page.alpha =
        gray && page.alpha == AlphaKind::Straight ? AlphaKind::Straight : AlphaKind::Premultiplied;
    page.decodeBytes = uint64_t{band} * page.width * 4 + libtiff_rgba_bytes(tiff, page);
    return check_buffered_size(kFormat, page.decodeBytes, error);
}

// A page whose one strip of Group 3 or 4 data a host may carry as it is: a
// reader decodes it to the rows as stored, top first, high bit first. Group 3
// without end-of-line codes (Modified Huffman) and uncompressed mode are not
// such data for PDF's filter.
void describe_coded_fax(TIFF* tiff, TiffPage& page) {
    const bool group4 = page.compression == COMPRESSION_CCITTFAX4;
    if ((!group4 && page.compression != COMPRESSION_CCITTFAX3) || page.mode != Mode::Indices ||
        page.bits != 1 || page.samples != 1 || page.orientation != ORIENTATION_TOPLEFT ||
        TIFFIsTiled(tiff) || TIFFNumberOfStrips(tiff) != 1 ||
        field16(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) != FILLORDER_MSB2LSB)
        return;
    uint32_t options = 0;
    TIFFGetFieldDefaulted(tiff, group4 ? TIFFTAG_GROUP4OPTIONS : TIFFTAG_GROUP3OPTIONS, &options);
    if ((group4 && options != 0) || (!group4 && (options & GROUP3OPT_UNCOMPRESSED) != 0)) return;
    const uint64_t* offsets = nullptr;
    const uint64_t* counts = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
        TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || offsets == nullptr ||
        counts == nullptr || counts[0] == 0 || counts[0] > UINT32_MAX)
        return;
    page.codedFax.present = true;
    page.codedFax.group = group4 ? 4 : 3;
    page.codedFax.twoDimensional = (options & GROUP3OPT_2DENCODING) != 0;
    page.codedFax.byteAligned = (options & GROUP3OPT_FILLBITS) != 0;
    page.codedFax.offset = offsets[0];
    page.codedFax.length = static_cast<uint32_t>(counts[0]);
}

// Samples of a row and of the page as the file stores them.
uint64_t stored_row_bytes(const TiffPage& page) {
    return (uint64_t{page.width} * page.samples * page.bits + 7) / 8;
}
uint64_t stored_bytes(const TiffPage& page) {
    return stored_row_bytes(page) * page.height;
}

// Whether rows are put together a band at a time rather than read one by one.
bool decodes_bands(const TiffPage& page) {
    return page.tiled || page.separate || page.bottomUp;
}

// A band of stored rows as decoded: its strip, or its strip or tile of every
// plane and column. The sizes are the file's, not yet checked against any limit.
uint64_t band_bytes(const TiffPage& page) {
    const uint64_t across = (uint64_t{page.width} + page.unitWidth - 1) / page.unitWidth;
    const uint64_t planes = page.separate ? page.samples : 1;
    return product_within_reach({page.unitRowBytes, page.unitRows, across, planes});
}

bool check_band_size(TiffPage& page, std::string& error) {
    if (!page.tiled && !page.separate) return true;
    page.decodeBytes = band_bytes(page);
    return check_buffered_size(kFormat, page.decodeBytes, error);
}

// Bytes of samples the decoding makes: tiles beyond the picture's right and
// lower edges are decoded whole.
uint64_t decoded_bytes(TIFF* tiff, const TiffPage& page) {
    if (!TIFFIsTiled(tiff)) return stored_bytes(page);
    const uint64_t tiles = product_within_reach(
        {static_cast<uint64_t>(TIFFTileSize64(tiff)), TIFFNumberOfTiles(tiff)});
    return std::max(stored_bytes(page), tiles);
}

bool describe_page(TIFF* tiff, tdir_t directory, TiffPage& page, std::string& error) {
    page.directory = directory;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height) != 1) {
        error = "bad TIFF file: the image size is missing";
        return false;
    }
    page.bits = field16(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    page.samples = field16(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric) != 1) {
        page.photometric = page.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    const uint16_t compression = field16(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    page.compression = compression;
    if (TIFFIsCODECConfigured(compression) != 1) {
        error = "TIFF compression " + std::to_string(compression) + " is not supported";
        return false;
    }
    const uint16_t format = field16(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        error = "TIFF with signed or floating-point samples is not supported";
        return false;
    }
    page.alpha = alpha_of_extra_samples(tiff);
    read_resolution(tiff, page);
    page.orientation = field16(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    uint32_t profileLength = 0;
    const uint8_t* profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profileLength, &profile) == 1 && profile != nullptr)
        page.profile.assign(profile, profile + profileLength);
    if (choose_scanline_mode(tiff, page)) {
        if (!check_band_size(page, error)) return false;
    } else if (!choose_rgba_mode(tiff, page, error)) {
        return false;
    }
    describe_coded_fax(tiff, page);
    page.workBytes = decoded_bytes(tiff, page);
    return check_image_size(kFormat, page.width, page.height, page.outputBits, error);
}

// ---- Row conversions -------------------------------------------------------------------

uint32_t sample_at(const uint8_t* row, uint32_t index, uint16_t bits) {
    if (bits == 8) return row[index];
    if (bits == 16) {
        uint16_t value = 0;
        std::memcpy(&value, row + 2 * static_cast<size_t>(index), 2);  // libtiff gives native order
        return value;
    }
    const unsigned perByte = 8u / bits;
    const unsigned shift = 8u - bits * (index % perByte + 1u);
    return (row[index / perByte] >> shift) & ((1u << bits) - 1u);
}

uint8_t sample8_at(const uint8_t* row, uint32_t index, uint16_t bits) {
    if (bits == 8) return row[index];
    return scale_to_8(sample_at(row, index, bits), (1u << bits) - 1u);
}

uint8_t lightness(uint8_t value, uint8_t alpha, const TiffPage& page) {
    const bool premultiplied = page.alpha == AlphaKind::Premultiplied;
    if (page.minIsWhite) {
        // Inverted samples measure darkness, which over white is the darkness itself.
        const uint32_t dark = premultiplied ? value : (value * uint32_t{alpha} + 127u) / 255u;
        return static_cast<uint8_t>(255u - std::min(dark, 255u));
    }
    return premultiplied ? premultiplied_over_white(value, alpha) : over_white(value, alpha);
}

// 16-bit samples as they are, in the file's order, big-endian; gray that
// measures darkness turned into lightness.
void copy_deep_samples(const TiffPage& page, const uint8_t* source, uint8_t* destination) {
    const uint32_t count = page.width * page.samples;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t value = sample_at(source, i, 16);
        const uint32_t shown = page.minIsWhite ? 65535u - value : value;
        destination[2 * i] = static_cast<uint8_t>(shown >> 8);
        destination[2 * i + 1] = static_cast<uint8_t>(shown & 0xFF);
    }
}

// A premultiplied sample as it was before: rounded, exact wherever the stored
// value came from one (a colour under alpha 0 is lost: 0).
uint8_t unpremultiplied(uint32_t value, uint32_t alpha) {
    if (alpha == 0) return 0;
    return static_cast<uint8_t>(std::min<uint32_t>(255u, (value * 255u + alpha / 2) / alpha));
}

// A kept colour sample: straight, as the soft mask expects it.
uint8_t straight(uint8_t value, uint8_t alpha, const TiffPage& page) {
    return page.alpha == AlphaKind::Premultiplied ? unpremultiplied(value, alpha) : value;
}

void convert_samples(const TiffPage& page, const uint8_t* source, uint8_t* destination,
                     uint8_t* alphaRow) {
    if (page.deep) {
        copy_deep_samples(page, source, destination);
        return;
    }
    const uint16_t bits = page.bits;
    const bool hasAlpha = page.alpha != AlphaKind::None && page.samples > page.colorChannels;
    // The common photo: 8-bit red, green, blue and nothing else.
    if (bits == 8 && page.samples == 3 && page.colorChannels == 3) {
        copy_reversing_pixels(source, destination, page.width);
        return;
    }
    for (uint32_t x = 0; x < page.width; ++x) {
        const uint32_t first = x * page.samples;
        const uint8_t alpha = hasAlpha ? sample8_at(source, first + page.colorChannels, bits) : 255;
        if (page.keepAlpha) {
            if (alphaRow != nullptr) alphaRow[x] = alpha;
            for (uint32_t c = 0; c < page.colorChannels; ++c) {
                const uint8_t value = straight(sample8_at(source, first + c, bits), alpha, page);
                // Inverted gray measures darkness.
                destination[page.colorChannels * x + page.colorChannels - 1 - c] =
                    page.minIsWhite ? static_cast<uint8_t>(255u - value) : value;
            }
        } else if (page.colorChannels == 1) {
            destination[x] = lightness(sample8_at(source, first, bits), alpha, page);
        } else {
            for (uint32_t c = 0; c < 3; ++c)
                destination[3 * x + 2 - c] =
                    lightness(sample8_at(source, first + c, bits), alpha, page);
        }
    }
}

// Palette indices, each followed by its alpha: 8-bit indices beside the
// alpha, or the colours laid on white.
void convert_indices_with_alpha(const TiffPage& page, const uint8_t* source, uint8_t* destination,
                                uint8_t* alphaRow) {
    for (uint32_t x = 0; x < page.width; ++x) {
        const uint32_t index = sample_at(source, 2 * x, page.bits);  // within the table's 2^bits
        const uint8_t alpha = sample8_at(source, 2 * x + 1, page.bits);
        if (page.keepAlpha) {
            destination[x] = static_cast<uint8_t>(index);
            if (alphaRow != nullptr) alphaRow[x] = alpha;
            continue;
        }
        const RGBQUAD& color = page.palette[index];
        destination[3 * x] = over_white(color.rgbBlue, alpha);
        destination[3 * x + 1] = over_white(color.rgbGreen, alpha);
        destination[3 * x + 2] = over_white(color.rgbRed, alpha);
    }
}

void convert_rgba(const TiffPage& page, const uint32_t* source, uint8_t* destination) {
    for (uint32_t x = 0; x < page.width; ++x) {
        const uint32_t pixel = source[x];
        const uint32_t alpha = TIFFGetA(pixel);
        const uint32_t channels[3] = {TIFFGetB(pixel), TIFFGetG(pixel), TIFFGetR(pixel)};
        for (int c = 0; c < 3; ++c) {
            destination[3 * x + c] = page.alpha == AlphaKind::Straight
                                         ? over_white(channels[c], alpha)
                                         : premultiplied_over_white(channels[c], alpha);
        }
    }
}

// Whether CMYK samples carry alpha: the first extra sample after the inks.
bool has_ink_alpha(const TiffPage& page) {
    return page.mode == Mode::Cmyk && page.alpha != AlphaKind::None && page.samples > 4;
}

// Ink `index` of a row as 8 bits: a 16-bit ink keeps its high byte.
uint8_t ink8_at(const uint8_t* row, size_t index, uint16_t bits) {
    if (bits != 16) return row[index];
    uint16_t value = 0;
    std::memcpy(&value, row + 2 * index, 2);  // libtiff gives native order
    return static_cast<uint8_t>(value >> 8);
}

// An ink of a pixel with alpha: straight, or laid on white paper.
uint8_t ink_shown(uint8_t ink, uint8_t alpha, const TiffPage& page) {
    const bool premultiplied = page.alpha == AlphaKind::Premultiplied;
    if (page.keepAlpha) return premultiplied ? unpremultiplied(ink, alpha) : ink;
    if (premultiplied) return std::min(ink, alpha);
    return static_cast<uint8_t>((ink * uint32_t{alpha} + 127u) / 255u);
}

// The four inks of pixel x with its alpha: straight inks with the alpha beside
// them, or the inks laid on white paper (no ink), where a premultiplied ink is
// already its composite over paper.
void ink_pixel(const TiffPage& page, const uint8_t* row, uint32_t x, uint8_t* inks,
               uint8_t* alphaRow) {
    const size_t first = size_t{page.samples} * x;
    const uint8_t alpha = sample8_at(row, static_cast<uint32_t>(first + 4), page.bits);
    if (page.keepAlpha && alphaRow != nullptr) alphaRow[x] = alpha;
    for (size_t c = 0; c < 4; ++c)
        inks[c] = ink_shown(ink8_at(row, first + c, page.bits), alpha, page);
}

// ---- Pages ---------------------------------------------------------------------------

struct RgbaImage {
    TIFFRGBAImage image{};
    bool begun = false;

    RgbaImage() = default;
    RgbaImage(const RgbaImage&) = delete;
    RgbaImage& operator=(const RgbaImage&) = delete;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&image);
    }
};

class TiffSource : public ImageSource {
public:
    TiffSource(ImageInfo info, std::shared_ptr<TiffFile> file, TiffPage page, int pageIndex,
               std::unique_ptr<ColorConversion> inks, const DecodeBudget& budget)
        : ImageSource(std::move(info)),
          file_(std::move(file)),
          page_(std::move(page)),
          pageIndex_(pageIndex),
          inks_(std::move(inks)),
          budget_(budget) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!activate(error)) return false;
        for (uint32_t i = 0; i < rowCount; ++i) {
            file_->decodedBytes += stored_row_bytes(page_);
            if (!budget_.covers(file_->decodedBytes)) {
                error = "page " + std::to_string(pageIndex_ + 1) + ": with the pages before it, " +
                        budget_.failure(kFormat, page_.width, page_.height, stored_bytes(page_));
                return false;
            }
            const uint32_t row = next_row() + i;
            const uint32_t stored = page_.bottomUp ? page_.height - 1 - row : row;
            uint8_t* target = destination + rowStride * i;
            const AlphaRows alpha = alpha_rows();
            uint8_t* alphaRow = alpha.data != nullptr ? alpha.data + alpha.stride * i : nullptr;
            const bool done = page_.mode == Mode::Rgba
                                  ? read_rgba_row(stored, target, error)
                                  : read_scanline(stored, target, error, alphaRow);
            if (!done) return false;
            if (row + 1 == page_.height) {
                band_ = {};
                units_ = {};
            }
        }
        return true;
    }

private:
    std::string page_failure(const std::string& what) const {
        return file_->failure("page " + std::to_string(pageIndex_ + 1) + ": " + what);
    }

    // Makes this page's directory current and prepares its decoding.
    bool activate(std::string& error) {
        if (file_->activePage == pageIndex_) return true;
        if (next_row() > 0) {
            error = "TIFF pages of one file must be read one after another";
            return false;
        }
        TIFF* tiff = file_->tiff;
        file_->clear_message();
        if (TIFFSetDirectory(tiff, page_.directory) != 1) {
            error = page_failure("cannot read its directory");
            return false;
        }
        file_->activePage = pageIndex_;
        if (page_.mode != Mode::Rgba) {
            if (!units_as_described(tiff)) {
                error =
                    page_failure(page_.tiled ? "unexpected tile size" : "unexpected scanline size");
                return false;
            }
            scanline_.resize(static_cast<size_t>(stored_row_bytes(page_)));
            return true;
        }
        char message[1024] = {};
        if (TIFFRGBAImageBegin(&rgba_.image, tiff, 1, message) != 1) {
            error = page_failure(message);
            return false;
        }
        rgba_.begun = true;
        // Rows as stored: libtiff flips nothing, the orientation is applied later.
        rgba_.image.req_orientation = page_.orientation;
        return true;
    }

    // libtiff decodes a strip cut short or damaged as far as it goes and only
    // warns ("Premature EOF", a JPEG strip's "Premature end of JPEG file"),
    // filling the rest with zero samples: black rows, or gray ones. A warning
    // while rows are decoded means rows of the page are lost (the harmless ones
    // are not kept).
    bool decoded_with_damage(uint32_t row, std::string& error) const {
        if (file_->warning[0] == '\0') return false;
        error = page_failure("rows from " + std::to_string(row) + " cannot be decoded");
        return true;
    }

    // libtiff's sizes of a row, strip and tile are the ones the rows are put
    // together by.
    bool units_as_described(TIFF* tiff) const {
        if (!page_.tiled)
            return static_cast<uint64_t>(TIFFScanlineSize64(tiff)) == page_.unitRowBytes;
        return static_cast<uint64_t>(TIFFTileRowSize64(tiff)) == page_.unitRowBytes &&
               static_cast<uint64_t>(TIFFTileSize64(tiff)) == page_.unitRowBytes * page_.unitRows;
    }

    // Stored row `row`: the next scanline, or a row of the band that holds it,
    // decoded once for all its rows.
    const uint8_t* stored_samples(uint32_t row, std::string& error) {
        file_->clear_message();
        if (!decodes_bands(page_)) {
            if (TIFFReadScanline(file_->tiff, scanline_.data(), row, 0) == 1 &&
                !decoded_with_damage(row, error))
                return scanline_.data();
            if (error.empty()) error = page_failure("cannot read row " + std::to_string(row));
            return nullptr;
        }
        const uint32_t first = row - row % page_.bandRows;
        if (units_.empty() || bandFirst_ != first) {
            if (!decode_band(first, error)) {
                units_ = {};
                if (error.empty())
                    error = page_failure(std::string("cannot read the ") +
                                         (page_.tiled ? "tiles" : "strip") + " of row " +
                                         std::to_string(row));
                return nullptr;
            }
            bandFirst_ = first;
        }
        return interleaved_row(row - first);
    }

    // Decodes the strip or tile of plane `plane` that holds pixel (x, y) into
    // `target`, `bytes` long: all of it, undamaged.
    bool decode_unit(uint32_t x, uint32_t y, uint16_t plane, uint8_t* target, size_t bytes,
                     std::string& error) {
        TIFF* tiff = file_->tiff;
        const tmsize_t decoded =
            page_.tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, plane), target,
                                              static_cast<tmsize_t>(bytes))
                        : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, plane), target,
                                               static_cast<tmsize_t>(bytes));
        return decoded == static_cast<tmsize_t>(bytes) && !decoded_with_damage(y, error);
    }

    uint16_t planes() const { return page_.separate ? page_.samples : 1; }
    uint32_t units_across() const {
        return (page_.width - 1) / page_.unitWidth + 1;  // width and unitWidth are not 0
    }

    // The band from stored row `first`: the strip or tile of every plane and
    // column that holds its rows, side by side as libtiff decodes them.
    bool decode_band(uint32_t first, std::string& error) {
        const uint32_t rows = std::min(page_.bandRows, page_.height - first);
        unitBytes_ =
            static_cast<size_t>(page_.unitRowBytes) * (page_.tiled ? page_.unitRows : rows);
        const uint32_t across = units_across();
        units_.resize(unitBytes_ * across * planes());
        for (uint16_t plane = 0; plane < planes(); ++plane)
            for (uint32_t column = 0; column < across; ++column) {
                uint8_t* unit = units_.data() + (size_t{plane} * across + column) * unitBytes_;
                if (!decode_unit(column * page_.unitWidth, first, plane, unit, unitBytes_, error))
                    return false;
            }
        return true;
    }

    // Row `r` of the band with its samples interleaved, as a scanline holds
    // them: a strip's row itself, or put together from the row's part of each
    // tile or plane.
    const uint8_t* interleaved_row(uint32_t r) {
        const size_t unitRowBytes = static_cast<size_t>(page_.unitRowBytes);
        if (!page_.tiled && !page_.separate) return units_.data() + r * unitRowBytes;
        const uint32_t across = units_across();
        const size_t sampleBytes = page_.bits / 8;  // separate planes: 8 or 16 bits
        for (uint16_t plane = 0; plane < planes(); ++plane)
            for (uint32_t column = 0; column < across; ++column) {
                const uint8_t* from = units_.data() +
                                      (size_t{plane} * across + column) * unitBytes_ +
                                      r * unitRowBytes;
                const uint32_t x = column * page_.unitWidth;
                const uint32_t columns = std::min(page_.unitWidth, page_.width - x);
                if (!page_.separate) {
                    // Tiles are whole bytes wide.
                    const uint64_t bits = uint64_t{page_.samples} * page_.bits;
                    std::memcpy(scanline_.data() + x * bits / 8, from,
                                static_cast<size_t>((columns * bits + 7) / 8));
                    continue;
                }
                uint8_t* to = scanline_.data() + (size_t{x} * page_.samples + plane) * sampleBytes;
                const size_t step = size_t{page_.samples} * sampleBytes;
                for (uint32_t c = 0; c < columns; ++c)
                    std::memcpy(to + c * step, from + c * sampleBytes, sampleBytes);
            }
        return scanline_.data();
    }

    bool read_scanline(uint32_t row, uint8_t* destination, std::string& error, uint8_t* alphaRow) {
        const uint8_t* samples = stored_samples(row, error);
        if (samples == nullptr) return false;
        if (page_.mode == Mode::Indices && page_.samples == 2) {
            convert_indices_with_alpha(page_, samples, destination, alphaRow);
        } else if (page_.mode == Mode::Indices) {
            copy_indices(samples, page_.bits, page_.outputBits, page_.width, destination);
        } else if (page_.mode == Mode::Cmyk) {
            convert_inks(samples, destination, alphaRow);
        } else {
            convert_samples(page_, samples, destination, alphaRow);
        }
        return true;
    }

    // Inks of 8 bits, with any other extra samples dropped; 16-bit inks (in
    // this machine's order, as libtiff gives them) keep their high bytes. Alpha
    // is kept beside them (the inks straight), or laid on white.
    void convert_inks(const uint8_t* inks, uint8_t* destination, uint8_t* alphaRow) {
        if (has_ink_alpha(page_)) {
            inks_row_.resize(size_t{page_.width} * 4);
            for (uint32_t x = 0; x < page_.width; ++x)
                ink_pixel(page_, inks, x, inks_row_.data() + 4 * size_t{x}, alphaRow);
            inks = inks_row_.data();
        } else if (page_.bits == 16) {
            inks_row_.resize(size_t{page_.width} * 4);
            for (uint32_t x = 0; x < page_.width; ++x)
                for (uint32_t c = 0; c < 4; ++c)
                    inks_row_[4 * size_t{x} + c] = ink8_at(inks, size_t{page_.samples} * x + c, 16);
            inks = inks_row_.data();
        } else if (page_.samples > 4) {
            inks_row_.resize(size_t{page_.width} * 4);
            for (uint32_t x = 0; x < page_.width; ++x)
                std::memcpy(inks_row_.data() + 4 * size_t{x}, inks + size_t{page_.samples} * x, 4);
            inks = inks_row_.data();
        }
        if (page_.inksKept)
            std::memcpy(destination, inks, size_t{page_.width} * 4);
        else
            inks_->convert(inks, destination, page_.width);
    }

    // The band of strips or tiles that holds stored row `row`, then the row.
    bool read_rgba_row(uint32_t row, uint8_t* destination, std::string& error) {
        if (band_.empty() || row < bandStart_ || row >= bandStart_ + bandCount_) {
            bandStart_ = row - row % page_.bandRows;
            bandCount_ = std::min(page_.bandRows, page_.height - bandStart_);
            band_.resize(static_cast<size_t>(bandCount_) * page_.width);
            rgba_.image.row_offset = static_cast<int>(bandStart_);
            rgba_.image.col_offset = 0;
            file_->clear_message();
            if (TIFFRGBAImageGet(&rgba_.image, band_.data(), page_.width, bandCount_) != 1 ||
                decoded_with_damage(bandStart_, error)) {
                band_ = {};
                if (error.empty())
                    error = page_failure("cannot read rows from " + std::to_string(bandStart_));
                return false;
            }
        }
        convert_rgba(page_, band_.data() + static_cast<size_t>(row - bandStart_) * page_.width,
                     destination);
        return true;
    }

    std::shared_ptr<TiffFile> file_;  // first: the decoders below end before the file closes
    TiffPage page_;
    int pageIndex_;
    RgbaImage rgba_;
    std::unique_ptr<ColorConversion> inks_;  // Cmyk mode only
    DecodeBudget budget_;
    std::vector<uint8_t> inks_row_;
    std::vector<uint8_t> scanline_;
    std::vector<uint32_t> band_;
    uint32_t bandStart_ = 0;
    uint32_t bandCount_ = 0;
    std::vector<uint8_t> units_;  // scanline pages read by band: the band's strips or tiles
    size_t unitBytes_ = 0;        // of each of them
    uint32_t bandFirst_ = 0;
};

std::shared_ptr<TiffFile> open_tiff_file(std::FILE* input, std::string& error) {
    auto file = std::make_shared<TiffFile>();
    std::unique_ptr<TIFFOpenOptions, OpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        error = "out of memory for the TIFF reader";
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxBufferedBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_tiff_error, file.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keep_tiff_warning, file.get());
    // Memory-mapped (libtiff's default): without the map, libtiff 4.5 refuses
    // uncompressed tiles whose size is not a multiple of 1024 bytes.
    // libtiff closes the descriptor it is given; the stream keeps its own.
    const int fd = ::fcntl(fileno(input), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot read the TIFF file: ") + std::strerror(errno);
        return nullptr;
    }
    file->length = file_length(input);
    file->tiff = TIFFFdOpenExt(fd, "TIFF", "r", options.get());
    if (file->tiff == nullptr) {
        ::close(fd);
        error = file->failure("cannot open");
        return nullptr;
    }
    return file;
}

// A strip (or tile) that lies beyond the end of the file fails only when it is
// reached, after the rows before it went into the page: a file cut short is
// refused before anything of it is decoded.
std::string data_beyond_file(TIFF* tiff, int64_t length) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const auto size = static_cast<uint64_t>(length > 0 ? length : 0);
    for (uint32_t i = 0; i < count; ++i) {
        int failed = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &failed);
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, i, &failed);
        if (failed == 0 && offset <= size && bytes <= size - offset) continue;
        return std::string("bad TIFF file: ") + (tiled ? "tile " : "strip ") +
               std::to_string(i + 1) + " of " + std::to_string(count) +
               (failed != 0 ? " has no readable place in the file"
                            : " ends at byte " + std::to_string(offset + bytes) +
                                  ", beyond the end of the file (" + std::to_string(size) +
                                  " bytes): the file is cut short");
    }
    return {};
}

bool is_gray(const TiffPage& page) {
    return page.photometric == PHOTOMETRIC_MINISBLACK || page.photometric == PHOTOMETRIC_MINISWHITE;
}

// The page with its colours and orientation: a palette's colours are converted
// at once, rows as they are read.
// 16-bit gray or RGB that the page may take as it is: no alpha, its samples
// needing no conversion, shown as stored, its rows of twice the bytes within
// the plug-in's limits.
bool keeps_deep_samples(const TiffPage& page, const ReadOptions& options) {
    std::string ignored;
    return options.deepSamples && page.mode == Mode::Samples && page.bits == 16 &&
           page.samples == page.colorChannels && page.orientation == ORIENTATION_TOPLEFT &&
           (page.profile.empty() || !options.convertColors || options.keepProfiles) &&
           check_image_size(kFormat, page.width, page.height, page.colorChannels == 3 ? 48 : 16,
                            ignored);
}

// 8-bit inks that the page may take as they are: the rows of four bytes a
// pixel within the plug-in's limits (turned ones as well as the others).
bool keeps_inks(const TiffPage& page, const ReadOptions& options) {
    std::string ignored;
    return options.cmykSamples && page.mode == Mode::Cmyk &&
           check_image_size(kFormat, page.width, page.height, 32, ignored);
}

// Alpha kept beside the rows: of gray, RGB and CMYK samples (the inks kept or
// converted) and of palette indices. Samples keep their alpha turned with them
// where it fits beside a page held whole; indices keep it only upright.
bool keeps_alpha(const TiffPage& page, const ReadOptions& options, bool rowsReversed) {
    if (!options.keepAlpha || page.alpha == AlphaKind::None || page.samples <= page.colorChannels)
        return false;
    if (page.mode == Mode::Indices) return page.orientation == ORIENTATION_TOPLEFT;
    return (page.mode == Mode::Samples || has_ink_alpha(page)) &&
           turn_keeps_alpha(page.width, page.height, page.outputBits, page.orientation,
                            rowsReversed, page.decodeBytes);
}

// Indices with alpha beside them whose alpha is laid on white: rows of the
// colours.
bool lays_indices_on_white(const TiffPage& page) {
    return page.mode == Mode::Indices && page.samples == 2 && !page.keepAlpha;
}

std::unique_ptr<ImageSource> page_source(const std::shared_ptr<TiffFile>& file, TiffPage page,
                                         int index, const ReadOptions& options,
                                         std::string& error) {
    if (keeps_inks(page, options)) {
        page.inksKept = true;
        page.outputBits = 32;
    }
    if (keeps_deep_samples(page, options)) {
        page.deep = true;
        page.outputBits = page.colorChannels == 3 ? 48 : 16;
        page.palette.clear();
    }
    std::vector<std::string> notes;
    std::unique_ptr<ColorConversion> inks;
    PageFinish finish;
    finish.orientation = page.orientation;
    finish.orientationTag = "TIFF";
    if (page.mode == Mode::Cmyk && page.bits == 16) notes.push_back("16-bit inks cut to 8 bits");
    if (page.inksKept) {
        // The inks need no conversion: their profile, if any, describes them.
        if (options.keepProfiles) finish.tableProfile = page.profile;
    } else if (page.mode == Mode::Cmyk) {
        std::string ignored;
        inks = options.convertColors ? color_conversion(page.profile, SampleLayout::Cmyk, ignored)
                                     : plain_ink_conversion(SampleLayout::Cmyk);
        notes.push_back(inks->note());
        if (!ignored.empty()) notes.push_back(ignored);
    } else if (page.photometric == PHOTOMETRIC_SEPARATED) {
        notes.push_back("CMYK converted to RGB by libtiff's plain ink formula");
    } else if (page.mode == Mode::Indices) {
        if (page.photometric == PHOTOMETRIC_PALETTE)
            convert_palette_colors(page.profile, options, page.palette, notes);
        // A bilevel page's gray profile stays with its two levels (fax pages too).
        finish.tableProfile = page.profile;
    } else if (page.photometric == PHOTOMETRIC_RGB || page.photometric == PHOTOMETRIC_YCBCR ||
               (is_gray(page) && page.mode == Mode::Samples)) {
        finish.profile = page.profile;
        finish.layout =
            page.outputBits == 8 || page.outputBits == 16 ? SampleLayout::Gray : SampleLayout::Bgr;
    }
    // Rows in the other order stream, a band at a time, from the last band up
    // (tiles and separate planes go by band anyway, within the limit).
    if (reverses_rows(page.orientation) &&
        (page.mode == Mode::Rgba || page.tiled || page.separate ||
         band_bytes(page) <= kMaxBufferedBytes)) {
        page.bottomUp = true;
        finish.rowsReversed = true;
    }
    // Alpha that is not kept is laid on white.
    page.keepAlpha = keeps_alpha(page, options, finish.rowsReversed);
    if (lays_indices_on_white(page)) {
        page.outputBits = 24;
        if (!check_image_size(kFormat, page.width, page.height, page.outputBits, error))
            return nullptr;
    }
    ImageInfo info = make_image_info(kFormat, page.width, page.height, page.outputBits,
                                     page.outputBits == 24 ? std::vector<RGBQUAD>{} : page.palette,
                                     page.xPixelsPerMeter, page.yPixelsPerMeter);
    info.notes = std::move(notes);
    info.alpha = page.keepAlpha;
    info.codedFax = page.codedFax;
    const uint64_t held = orientation_buffer_bytes(info, finish.orientation, finish.rowsReversed);
    // A page that cannot be decoded within the budget is refused before any of
    // it is: a picture held whole to be turned would be read in vain, and a page
    // that streams would be coded to its end by the plug-in all the same.
    const DecodeBudget budget(file->length, bytes_per_byte(page.compression));
    if (!budget.covers(page.workBytes)) {
        error = budget.failure(kFormat, page.width, page.height, page.workBytes);
        if (held > 0) error += "; its picture would be held whole to be turned";
        return nullptr;
    }
    if (held > 0 && held <= kMaxBufferedBytes &&
        !check_buffered_size(kFormat, page.decodeBytes + held, error))
        return nullptr;
    const std::string missingData = page.missingData;
    std::unique_ptr<ImageSource> source = std::make_unique<TiffSource>(
        std::move(info), file, std::move(page), index, std::move(inks), budget);
    source = finish_page(std::move(source), finish, options, error);
    if (source && !missingData.empty()) {
        error = missingData;
        return nullptr;
    }
    return source;
}

// ---- Pages made when they are read ----------------------------------------------

// The directories of a small file may all lead to one large profile: were every
// page made at once, each would hold its own copy of it and its own colour
// conversion from the start (a file of 225 KB held 285 MiB). A page is made from
// its directory again when it is read, and dropped once it is read or failed;
// until then it keeps only what it told when the file was opened.
class PageOnDemand : public ImageSource {
public:
    PageOnDemand(ImageInfo info, std::shared_ptr<TiffFile> file, tdir_t directory, int index,
                 const ReadOptions& options, std::unique_ptr<ImageSource> made)
        : ImageSource(std::move(info)),
          file_(std::move(file)),
          directory_(directory),
          index_(index),
          options_(options),
          page_(std::move(made)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!page_ && !make(error)) return false;
        const bool read = page_->read_rows(destination, rowCount, rowStride, error, alpha_rows());
        if (!read || page_->rows_left() == 0) page_.reset();
        return read;
    }

private:
    bool make(std::string& error) {
        const std::string label = "page " + std::to_string(index_ + 1);
        // Another page may have been halfway: it must find its directory gone.
        file_->activePage = -1;
        file_->clear_message();
        if (TIFFSetDirectory(file_->tiff, directory_) != 1) {
            error = file_->failure(label + ": cannot read its directory");
            return false;
        }
        TiffPage page;
        if (describe_page(file_->tiff, directory_, page, error)) {
            page.missingData = data_beyond_file(file_->tiff, file_->length);
            page_ = page_source(file_, std::move(page), index_, options_, error);
        }
        if (!page_) error = label + ": " + error;
        return page_ != nullptr;
    }

    std::shared_ptr<TiffFile> file_;
    tdir_t directory_;
    int index_;
    ReadOptions options_;
    std::unique_ptr<ImageSource> page_;
};

}  // namespace

Pages open_tiff(FilePtr input, const ReadOptions& options, std::string& error) {
    std::shared_ptr<TiffFile> file = open_tiff_file(input.get(), error);
    if (!file) return {};
    TIFF* tiff = file->tiff;
    Pages sources;
    for (tdir_t directory = 0;; ++directory) {
        TiffPage page;
        std::string pageError;
        if (!describe_page(tiff, directory, page, pageError)) {
            error = "page " + std::to_string(directory + 1) + ": " + pageError;
            return {};
        }
        // Made once here for what it tells (and for its errors); only the first
        // page, which is read first, is kept as made.
        const int index = static_cast<int>(directory);
        page.missingData = data_beyond_file(tiff, file->length);
        std::unique_ptr<ImageSource> made =
            page_source(file, std::move(page), index, options, error);
        if (!made) {
            error.insert(0, "page " + std::to_string(directory + 1) + ": ");
            return {};
        }
        ImageInfo info = made->info();
        if (directory > 0) made.reset();
        sources.push_back(std::make_unique<PageOnDemand>(std::move(info), file, directory, index,
                                                         options, std::move(made)));
        file->clear_message();
        if (TIFFReadDirectory(tiff) != 1) {
            if (file->message[0] != '\0') {
                error = file->failure("page " + std::to_string(directory + 2));
                return {};
            }
            break;
        }
    }
    // The scan left the last directory current.
    file->activePage = -1;
    return sources;
}

}  // namespace reader
