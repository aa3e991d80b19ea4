// PNG through libpng. Palette images and bilevel gray images keep their indices
// (1-bit rows stay 1-bit when black and white, 2-bit rows widen to 4); opaque
// 16-bit gray and RGB keep their samples where ReadOptions ask for it (libpng's
// rows as they are: big-endian, red first); every other
// image is expanded to 8-bit gray or colour, 16-bit samples scaled to 8, colour
// samples in the host's blue-green-red order (libpng's BGR transform), and alpha
// (also from tRNS) kept beside the rows where ReadOptions keep it, else laid
// over white. An ICC profile (iCCP) goes with the page or is applied, ahead of
// an sRGB chunk as PNG ranks them, and so is an EXIF orientation (eXIf), which
// turns the alpha with the colours.
//
// libpng reports errors with longjmp: the functions that call into it hold no
// object with a destructor, and every buffer they fill is owned outside them.
#include "readers/read_png.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readers/finished_page.h"
#include "readers/orientation.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr const char* kFormat = "PNG";
// Bytes of samples a byte may decode to: Deflate makes at most 1,032 of one,
// real files far less (a blank page at 600 dpi by ImageMagick 251, a screen
// shot 276, photos 22).
constexpr uint64_t kPngBytesPerByte = 2048;
// Ancillary chunks larger than this are refused by libpng; a profile beyond it
// is left out. PNG carries profiles of RGB and gray pictures only, which take a
// few hundred kilobytes even with large tables.
constexpr png_alloc_size_t kMaxChunkBytes = 4u << 20;
// What libpng itself may hold at once: a profile while it is inflated and while
// it is copied, the rows of the widest picture (libpng keeps two, of up to eight
// bytes a pixel, with room for its transformations) and its own structures.
// Whatever a chunk declares, libpng asks for no more than this.
constexpr size_t kMaxLibpngBytes = 2 * kMaxChunkBytes + (8u << 20);
// Every chunk that the reader does not look at is skipped as it is read, without
// libpng keeping it: text, palettes for other screens, scales.
constexpr png_byte kChunksRead[] = "iCCP\0sRGB\0pHYs\0eXIf";

// libpng's allocations, counted against kMaxLibpngBytes: each block carries its
// size in front of it.
struct PngMemory {
    size_t held = 0;
};

constexpr size_t kBlockHeader = alignof(std::max_align_t) > sizeof(size_t)
                                    ? alignof(std::max_align_t)
                                    : sizeof(size_t);

png_voidp png_allocate(png_structp png, png_alloc_size_t size) {
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    if (size > kMaxLibpngBytes - memory->held) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->held += size;
    return block + kBlockHeader;
}

void png_release(png_structp png, png_voidp pointer) {
    if (pointer == nullptr) return;
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    memory->held -= size;
    std::free(block);
}

// Where libpng's reads are in the file's chunks, so that a file that ends too
// soon is named for it: each chunk is its length, its type, its data and a CRC.
struct PngStream {
    int64_t fileLength = -1;  // -1: unknown
    uint64_t position = 0;
    uint64_t nextChunk = 8;  // behind the signature
    char chunk[5] = {};      // the type of the chunk being read, empty before the first
    uint64_t chunkStart = 0;
    uint64_t chunkLength = 0;
};

struct PngDecoder {
    PngMemory memory;  // before png: it outlives libpng's structures
    png_structp png = nullptr;
    png_infop info = nullptr;
    FilePtr file;
    PngStream stream;
    bool truncated = false;  // the message says where the file ends too soon
    char message[256] = {};

    PngDecoder() = default;
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;
    ~PngDecoder() {
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

[[noreturn]] void png_error_to_decoder(png_structp png, png_const_charp message) {
    auto* decoder = static_cast<PngDecoder*>(png_get_error_ptr(png));
    if (decoder != nullptr) {
        (void)std::snprintf(decoder->message, sizeof decoder->message, "%s",
                            message != nullptr ? message : "unknown error");
    }
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void take_chunk_header(PngStream& stream, const png_byte* header) {
    stream.chunkStart = stream.position;
    stream.chunkLength = png_get_uint_32(header);
    for (int i = 0; i < 4; ++i) {
        const png_byte c = header[4 + i];
        stream.chunk[i] =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? static_cast<char>(c) : '?';
    }
    stream.nextChunk = stream.position + 12 + stream.chunkLength;
}

// libpng's reads, from the file. A chunk that declares more than the file holds
// is refused at its header, before libpng sizes anything by it; image data,
// which libpng reads in pieces, is read up to the file's end, whose rows the
// host may already have.
void png_read_from_file(png_structp png, png_bytep data, size_t length) {
    auto* decoder = static_cast<PngDecoder*>(png_get_io_ptr(png));
    PngStream& stream = decoder->stream;
    const bool header = stream.position == stream.nextChunk && length == 8;
    const size_t got = std::fread(data, 1, length, decoder->file.get());
    char text[sizeof decoder->message];
    if (got == length) {
        if (header) {
            take_chunk_header(stream, data);
            if (stream.fileLength >= 0 &&
                stream.nextChunk > static_cast<uint64_t>(stream.fileLength) &&
                std::memcmp(stream.chunk, "IDAT", 4) != 0) {
                const bool longerThanFile =
                    stream.chunkLength > static_cast<uint64_t>(stream.fileLength);
                (void)std::snprintf(
                    text, sizeof text,
                    "the file ends inside the %s chunk at byte %llu, which declares %llu "
                    "bytes of data, %s (%lld bytes)",
                    stream.chunk, static_cast<unsigned long long>(stream.chunkStart),
                    static_cast<unsigned long long>(stream.chunkLength),
                    longerThanFile ? "longer than the file" : "past the end of the file",
                    static_cast<long long>(stream.fileLength));
                decoder->truncated = true;
                png_error(png, text);
            }
        }
        stream.position += got;
        return;
    }
    stream.position += got;
    if (std::ferror(decoder->file.get()) != 0) {
        (void)std::snprintf(text, sizeof text, "cannot read the file: %s", std::strerror(errno));
    } else {
        decoder->truncated = true;
        const int written = std::snprintf(text, sizeof text, "the file ends after %llu bytes",
                                          static_cast<unsigned long long>(stream.position));
        if (stream.chunk[0] != '\0' && stream.position < stream.nextChunk && written > 0 &&
            static_cast<size_t>(written) < sizeof text)
            (void)std::snprintf(text + written, sizeof text - static_cast<size_t>(written),
                                ", inside the %s chunk", stream.chunk);
    }
    png_error(png, text);
}

// What the header chunks say, copied out of libpng's structures.
struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int interlace = 0;
    int paletteCount = 0;
    png_color palette[256] = {};
    int alphaCount = 0;  // tRNS entries of a palette image
    png_byte alpha[256] = {};
    bool hasTransparentGray = false;
    png_uint_16 transparentGray = 0;
    bool hasTransparentColor = false;  // tRNS of an RGB image
    png_uint_32 xPixelsPerMeter = 0;
    png_uint_32 yPixelsPerMeter = 0;
    std::vector<uint8_t>* profile = nullptr;  // filled with the iCCP profile, if any
    int orientation = 0;
};

// Copies out what the colour chunks say. A profile is kept even beside an sRGB
// chunk, or when libpng knows it for an sRGB profile (and then reports an sRGB
// chunk too): it describes the samples all the same, and goes with the page.
void read_color_chunks(PngDecoder& decoder, PngHeader& header) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(decoder.png, decoder.info, &name, &compression, &profile, &length) != 0 &&
        profile != nullptr) {
        header.profile->assign(profile, profile + length);
        png_free_data(decoder.png, decoder.info, PNG_FREE_ICCP, -1);  // held once is enough
    }
#ifdef PNG_eXIf_SUPPORTED
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(decoder.png, decoder.info, &exifLength, &exif) != 0 && exif != nullptr)
        header.orientation = exif_orientation(exif, exifLength);
#endif
}

// libpng 1.6 takes a text, sCAL, pCAL or sPLT chunk in whole, at the length
// it declares, before it reads a byte of it; a skipped chunk is read through a
// small buffer, and a length beyond the file's end ends in "truncated".
void skip_unread_chunks(png_structp png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kChunksRead,
                                static_cast<int>(sizeof kChunksRead / 5));
}

bool png_read_header(PngDecoder& decoder, PngHeader& header) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    decoder.stream.fileLength = file_length(decoder.file.get());
    png_set_read_fn(decoder.png, &decoder, png_read_from_file);
    png_set_chunk_malloc_max(decoder.png, kMaxChunkBytes);
    skip_unread_chunks(decoder.png);
    png_read_info(decoder.png, decoder.info);
    png_get_IHDR(decoder.png, decoder.info, &header.width, &header.height, &header.bitDepth,
                 &header.colorType, &header.interlace, nullptr, nullptr);
    png_colorp palette = nullptr;
    if (png_get_PLTE(decoder.png, decoder.info, &palette, &header.paletteCount) != 0) {
        if (header.paletteCount > 256) header.paletteCount = 256;
        if (header.paletteCount < 0) header.paletteCount = 0;
        std::memcpy(header.palette, palette,
                    sizeof(png_color) * static_cast<size_t>(header.paletteCount));
    }
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    png_color_16p transparent = nullptr;
    if (png_get_tRNS(decoder.png, decoder.info, &alpha, &alphaCount, &transparent) != 0) {
        if (header.colorType == PNG_COLOR_TYPE_PALETTE && alpha != nullptr) {
            header.alphaCount = alphaCount < 0 ? 0 : (alphaCount > 256 ? 256 : alphaCount);
            std::memcpy(header.alpha, alpha, static_cast<size_t>(header.alphaCount));
        } else if (header.colorType == PNG_COLOR_TYPE_GRAY && transparent != nullptr) {
            header.hasTransparentGray = true;
            header.transparentGray = transparent->gray;
        } else if (header.colorType == PNG_COLOR_TYPE_RGB && transparent != nullptr) {
            header.hasTransparentColor = true;
        }
    }
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(decoder.png, decoder.info, &x, &y, &unit) != 0 &&
        unit == PNG_RESOLUTION_METER) {
        header.xPixelsPerMeter = x;
        header.yPixelsPerMeter = y;
    }
    read_color_chunks(decoder, header);
    return true;
}

struct RowFormat {
    size_t rowBytes = 0;
    int channels = 0;
};

bool png_start_rows(PngDecoder& decoder, bool expand, RowFormat& format) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    if (expand) {
        png_set_expand(decoder.png);
        png_set_scale_16(decoder.png);
        png_set_bgr(decoder.png);  // gray rows have nothing to reorder
    }
    png_set_interlace_handling(decoder.png);
    png_read_update_info(decoder.png, decoder.info);
    format.rowBytes = png_get_rowbytes(decoder.png, decoder.info);
    format.channels = png_get_channels(decoder.png, decoder.info);
    return true;
}

bool png_read_one_row(PngDecoder& decoder, png_bytep row) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    png_read_row(decoder.png, row, nullptr);
    return true;
}

bool png_read_whole(PngDecoder& decoder, png_bytepp rows) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    png_read_image(decoder.png, rows);
    return true;
}

// Reads the chunks behind the image data, so that a bad checksum or a cut at the
// end of the file is noticed too.
bool png_finish(PngDecoder& decoder) {
    if (setjmp(png_jmpbuf(decoder.png))) return false;
    png_read_end(decoder.png, nullptr);
    return true;
}

std::string png_failure(const PngDecoder& decoder) {
    return std::string(decoder.truncated ? "truncated PNG: " : "bad PNG file: ") +
           (decoder.message[0] != '\0' ? decoder.message : "unknown error");
}

// How the decoded rows become the host's.
enum class Mode {
    Indices,    // packed palette (or bilevel gray) indices, kept as they are or widened
    Gray,       // 8-bit gray
    GrayAlpha,  // 8-bit gray and alpha, laid over white
    Bgr,        // 8-bit blue, green, red: the host's rows as they are
    BgrAlpha,   // 8-bit blue, green, red and alpha, laid over white
    Deep,       // 16-bit gray or red, green, blue, big-endian: the host's deep rows as they are
};

struct PngLayout {
    Mode mode = Mode::Indices;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t sourceBits = 8;
    uint16_t outputBits = 8;
    bool interlaced = false;
    size_t rowBytes = 0;
    // Alpha kept beside the rows: the colours stay as they are. Indices take
    // theirs from `indexAlpha`.
    bool keepAlpha = false;
    uint8_t indexAlpha[256] = {};
};

uint32_t index_at(const uint8_t* source, uint16_t bits, uint32_t x) {
    if (bits == 8) return source[x];
    const uint32_t perByte = 8u / bits;
    const uint32_t shift = 8u - bits * (x % perByte + 1);
    return (source[x / perByte] >> shift) & ((1u << bits) - 1);
}

// The alpha of a decoded row, into the host's alpha row.
void alpha_of_row(const PngLayout& layout, const uint8_t* source, uint8_t* alpha) {
    const uint32_t width = layout.width;
    switch (layout.mode) {
        case Mode::Indices:
            for (uint32_t x = 0; x < width; ++x)
                alpha[x] = layout.indexAlpha[index_at(source, layout.sourceBits, x)];
            break;
        case Mode::GrayAlpha:
            for (uint32_t x = 0; x < width; ++x) alpha[x] = source[2 * x + 1];
            break;
        case Mode::BgrAlpha:
            for (uint32_t x = 0; x < width; ++x) alpha[x] = source[4 * x + 3];
            break;
        default:
            std::memset(alpha, 255, width);
            break;
    }
}

void convert_row(const PngLayout& layout, const uint8_t* source, uint8_t* destination) {
    const uint32_t width = layout.width;
    switch (layout.mode) {
        case Mode::Indices:
            copy_indices(source, layout.sourceBits, layout.outputBits, width, destination);
            break;
        case Mode::Gray:
            std::memcpy(destination, source, width);
            break;
        case Mode::GrayAlpha:
            for (uint32_t x = 0; x < width; ++x)
                destination[x] =
                    layout.keepAlpha ? source[2 * x] : over_white(source[2 * x], source[2 * x + 1]);
            break;
        case Mode::Bgr:
            std::memcpy(destination, source, static_cast<size_t>(width) * 3);
            break;
        case Mode::Deep:
            std::memcpy(destination, source, layout.rowBytes);
            break;
        case Mode::BgrAlpha:
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* pixel = source + 4 * x;
                for (int c = 0; c < 3; ++c)
                    destination[3 * x + c] =
                        layout.keepAlpha ? pixel[c] : over_white(pixel[c], pixel[3]);
            }
            break;
    }
}

class PngSource : public ImageSource {
public:
    PngSource(ImageInfo info, std::unique_ptr<PngDecoder> decoder, const PngLayout& layout)
        : ImageSource(std::move(info)), decoder_(std::move(decoder)), layout_(layout) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (layout_.interlaced && image_.empty() && !read_whole_image(error)) return false;
        // Colour rows are decoded straight into the host's rows.
        const bool direct = !layout_.interlaced &&
                            (layout_.mode == Mode::Bgr || layout_.mode == Mode::Deep) &&
                            !layout_.keepAlpha;
        if (!layout_.interlaced && !direct) row_.resize(layout_.rowBytes);
        for (uint32_t i = 0; i < rowCount; ++i) {
            uint8_t* target = destination + rowStride * i;
            const uint8_t* source = nullptr;
            if (layout_.interlaced) {
                source = image_.data() + static_cast<size_t>(next_row() + i) * layout_.rowBytes;
            } else {
                if (!png_read_one_row(*decoder_, direct ? target : row_.data())) {
                    error = png_failure(*decoder_);
                    return false;
                }
                if (direct) continue;
                source = row_.data();
            }
            convert_row(layout_, source, target);
            const AlphaRows alpha = alpha_rows();
            if (alpha.data != nullptr) alpha_of_row(layout_, source, alpha.data + alpha.stride * i);
        }
        if (next_row() + rowCount == layout_.height) {
            image_ = {};
            if (!png_finish(*decoder_)) {
                error = png_failure(*decoder_);
                return false;
            }
        }
        return true;
    }

private:
    // Adam7 spreads every row over seven passes: the image is decoded whole.
    bool read_whole_image(std::string& error) {
        image_.resize(layout_.rowBytes * layout_.height);
        std::vector<png_bytep> rows(layout_.height);
        for (uint32_t y = 0; y < layout_.height; ++y)
            rows[y] = image_.data() + y * layout_.rowBytes;
        if (!png_read_whole(*decoder_, rows.data())) {
            error = png_failure(*decoder_);
            return false;
        }
        return true;
    }

    std::unique_ptr<PngDecoder> decoder_;
    PngLayout layout_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> image_;
};

// The colour table of an image that keeps its indices: PLTE with tRNS laid over
// white, or black and white for bilevel gray (a transparent level shows white).
std::vector<RGBQUAD> index_palette(const PngHeader& header, bool keepAlpha) {
    std::vector<RGBQUAD> palette;
    if (header.colorType == PNG_COLOR_TYPE_GRAY) {
        palette = {make_color(0, 0, 0), make_color(255, 255, 255)};
        if (!keepAlpha && header.hasTransparentGray && header.transparentGray <= 1)
            palette[header.transparentGray] = make_color(255, 255, 255);
        return palette;
    }
    const int count = std::min(header.paletteCount, 1 << header.bitDepth);
    for (int i = 0; i < count; ++i) {
        const png_color& color = header.palette[i];
        const uint32_t alpha = i < header.alphaCount && !keepAlpha ? header.alpha[i] : 255u;
        palette.push_back(make_color(over_white(color.red, alpha), over_white(color.green, alpha),
                                     over_white(color.blue, alpha)));
    }
    return palette;
}

// Whether the file's pixels may be anything but opaque: an alpha channel, or a
// tRNS whose entries are not all opaque.
bool has_transparency(const PngHeader& header) {
    if ((header.colorType & PNG_COLOR_MASK_ALPHA) != 0 || header.hasTransparentGray) return true;
    if (header.colorType != PNG_COLOR_TYPE_PALETTE) return header.hasTransparentColor;
    for (int i = 0; i < header.alphaCount; ++i)
        if (header.alpha[i] != 255) return true;
    return false;
}

// The alpha of each index of a picture that keeps its indices.
void index_alpha(const PngHeader& header, uint8_t alpha[256]) {
    std::memset(alpha, 255, 256);
    if (header.colorType == PNG_COLOR_TYPE_GRAY) {
        if (header.hasTransparentGray && header.transparentGray <= 1)
            alpha[header.transparentGray] = 0;
        return;
    }
    for (int i = 0; i < header.alphaCount; ++i) alpha[i] = header.alpha[i];
}

// Samples of a pixel as the file stores them.
uint64_t stored_channels(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

Mode expanded_mode(int channels) {
    switch (channels) {
        case 1:
            return Mode::Gray;
        case 2:
            return Mode::GrayAlpha;
        case 3:
            return Mode::Bgr;
        default:
            return Mode::BgrAlpha;
    }
}

// Whether the file's IDAT data is the page's rows: PNG's filtered 8-bit rows
// of the samples or indices the page shows, unchanged.
bool carries_rows_as_they_are(const PngHeader& header, const PngLayout& layout, bool samplesKept) {
    if (layout.mode == Mode::Deep) return !layout.interlaced;
    if (header.bitDepth != 8 || layout.interlaced || header.orientation > 1) return false;
    if (header.colorType == PNG_COLOR_TYPE_PALETTE) return layout.outputBits == 8;
    // Transparency expands the rows to gray or colour with alpha, laid over white.
    const bool opaque = layout.mode == Mode::Gray || layout.mode == Mode::Bgr;
    return (header.colorType == PNG_COLOR_TYPE_GRAY || header.colorType == PNG_COLOR_TYPE_RGB) &&
           opaque && samplesKept;
}

// 16-bit gray or RGB that the page may take as it is: opaque, its samples
// needing no conversion, shown as stored.
bool keeps_deep_samples(const PngDecoder& decoder, const PngHeader& header,
                        const std::vector<uint8_t>& profile, const ReadOptions& options) {
    const bool samplesKept = profile.empty() || !options.convertColors || options.keepProfiles;
    return options.deepSamples && header.bitDepth == 16 &&
           (header.colorType == PNG_COLOR_TYPE_GRAY || header.colorType == PNG_COLOR_TYPE_RGB) &&
           png_get_valid(decoder.png, decoder.info, PNG_INFO_tRNS) == 0 && samplesKept &&
           header.orientation <= 1;
}

}  // namespace

Pages open_png(FilePtr file, const ReadOptions& options, std::string& error) {
    auto decoder = std::make_unique<PngDecoder>();
    decoder->file = std::move(file);
    decoder->png =
        png_create_read_struct_2(PNG_LIBPNG_VER_STRING, decoder.get(), png_error_to_decoder,
                                 png_ignore_warning, &decoder->memory, png_allocate, png_release);
    if (decoder->png != nullptr) decoder->info = png_create_info_struct(decoder->png);
    if (decoder->png == nullptr || decoder->info == nullptr) {
        error = "out of memory for the PNG reader";
        return {};
    }
    std::vector<uint8_t> profile;
    PngHeader header;
    header.profile = &profile;
    if (!png_read_header(*decoder, header)) {
        error = png_failure(*decoder);
        return {};
    }

    PngLayout layout;
    layout.width = header.width;
    layout.height = header.height;
    layout.interlaced = header.interlace != PNG_INTERLACE_NONE;
    const bool keepIndices = header.colorType == PNG_COLOR_TYPE_PALETTE ||
                             (header.colorType == PNG_COLOR_TYPE_GRAY && header.bitDepth == 1);
    std::vector<RGBQUAD> palette;
    // Alpha is kept only where the file has any; a turned picture keeps it where
    // it fits beside the picture held whole (an interlaced one decoded whole
    // first, at most four bytes a pixel), else it is laid on white.
    const bool colour = (header.colorType & PNG_COLOR_MASK_COLOR) != 0;
    const uint64_t interlacedBytes =
        layout.interlaced ? uint64_t{header.width} * 4 * header.height : 0;
    layout.keepAlpha = options.keepAlpha && has_transparency(header) &&
                       turn_keeps_alpha(header.width, header.height, colour ? 24 : 8,
                                        header.orientation, false, interlacedBytes);
    if (keepIndices) {
        palette = index_palette(header, layout.keepAlpha);
        index_alpha(header, layout.indexAlpha);
        if (palette.empty()) {
            error = "bad PNG file: the palette is missing";
            return {};
        }
        layout.sourceBits = static_cast<uint16_t>(header.bitDepth);
        layout.outputBits = indexed_output_bits(layout.sourceBits, palette);
    }
    // The size check comes before libpng sets up its row buffers.
    const bool deep = keeps_deep_samples(*decoder, header, profile, options);
    if (deep) layout.outputBits = colour ? 48 : 16;
    const uint16_t checkBits = keepIndices || deep ? layout.outputBits : (colour ? 24 : 8);
    if (!check_image_size(kFormat, header.width, header.height, checkBits, error)) return {};

    RowFormat format;
    if (!png_start_rows(*decoder, !keepIndices && !deep, format)) {
        error = png_failure(*decoder);
        return {};
    }
    layout.rowBytes = format.rowBytes;
    if (deep) {
        layout.mode = Mode::Deep;
    } else if (!keepIndices) {
        layout.mode = expanded_mode(format.channels);
        const bool gray = layout.mode == Mode::Gray || layout.mode == Mode::GrayAlpha;
        layout.outputBits = gray ? 8 : 24;
        if (gray) palette = gray_palette();
    }
    const uint64_t expectedBytes =
        keepIndices ? (static_cast<uint64_t>(header.width) * header.bitDepth + 7) / 8
                    : static_cast<uint64_t>(header.width) * format.channels * (deep ? 2 : 1);
    if (format.rowBytes != expectedBytes) {
        error = "bad PNG file: unexpected row layout";
        return {};
    }
    if (layout.interlaced &&
        !check_buffered_size(kFormat, static_cast<uint64_t>(format.rowBytes) * header.height,
                             error))
        return {};

    PageFinish finish;
    finish.orientation = header.orientation;
    finish.orientationTag = "EXIF";
    std::vector<std::string> notes;
    const bool samplesKept = profile.empty() || !options.convertColors || options.keepProfiles;
    const bool codedPng = carries_rows_as_they_are(header, layout, samplesKept);
    if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
        convert_palette_colors(profile, options, palette, notes);
        finish.tableProfile = std::move(profile);
    } else if (keepIndices) {
        // A bilevel picture's two gray levels: its gray profile stays with them.
        finish.tableProfile = std::move(profile);
    } else {
        finish.profile = std::move(profile);
        finish.layout = layout.outputBits == 8 ? SampleLayout::Gray : SampleLayout::Bgr;
    }
    ImageInfo info = make_image_info(
        kFormat, header.width, header.height, layout.outputBits, std::move(palette),
        static_cast<int32_t>(std::min<png_uint_32>(header.xPixelsPerMeter, INT32_MAX)),
        static_cast<int32_t>(std::min<png_uint_32>(header.yPixelsPerMeter, INT32_MAX)));
    info.notes = std::move(notes);
    info.codedPng = codedPng && !layout.keepAlpha;
    info.alpha = layout.keepAlpha;
    // An interlaced picture that is also turned is held twice.
    const uint64_t held = orientation_buffer_bytes(info, finish.orientation);
    if (layout.interlaced && held > 0 && held <= kMaxBufferedBytes &&
        !check_buffered_size(kFormat, static_cast<uint64_t>(format.rowBytes) * header.height + held,
                             error))
        return {};
    const DecodeBudget budget(file_length(decoder->file.get()), kPngBytesPerByte);
    const uint64_t storedBits =
        stored_channels(header.colorType) * static_cast<uint64_t>(header.bitDepth);
    const uint64_t storedRowBytes = (uint64_t{header.width} * storedBits + 7) / 8;
    // One image a file: it is refused before any of it is decoded (see the TIFF
    // reader), or decodes within the budget.
    if (!budget.covers(storedRowBytes * header.height)) {
        error =
            budget.failure(kFormat, header.width, header.height, storedRowBytes * header.height);
        if (held > 0) error += "; its picture would be held whole to be turned";
        return {};
    }
    std::unique_ptr<ImageSource> page =
        std::make_unique<PngSource>(std::move(info), std::move(decoder), layout);
    return one_page(finish_page(std::move(page), finish, options, error));
}

}  // namespace reader
