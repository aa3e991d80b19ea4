/*
 * Writes image files from descriptions held in memory, so that a caller can get a PNG, JPEG, TIFF,
 * JPEG 2000, BMP or PNM with chosen depth, layout and metadata. The first four go through libpng,
 * libjpeg, libtiff and OpenJPEG to a path: the writer checks the size of the pixel data, opens the
 * file, sets header fields and metadata, feeds the pixels and closes. BMP, PNM and the EXIF block
 * are put together byte by byte and returned for the caller to store. Since the size check comes
 * before the opening, a rejected description leaves an existing file at the path untouched. libpng
 * and libjpeg report errors by a jump back into the function that called setjmp, so their handles
 * are destroyed one level further out.
 */
#include "image_files.h"

#include <openjpeg.h>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace image_files {
namespace {

// The result of fclose is lost here, so a writer that must notice a failed flush ends with
// close_file() instead.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns null with the path and the system's reason in `error` on failure. An existing file is
// emptied at once.
File open_for_writing(const std::string& path, std::string& error) {
    File file(std::fopen(path.c_str(), "wb"));
    if (file == nullptr) error = path + ": " + std::strerror(errno);
    return file;
}

// Closes explicitly so that a failed flush is seen.
bool close_file(File& file, const std::string& path, std::string& error) {
    // release() comes first because fclose ends the stream even when it fails; a File that still
    // owned it would close it a second time. Buffered bytes may reach the disk only here, so a
    // full device can show up this late.
    const bool flushed = std::fclose(file.release()) == 0;
    // A reason already recorded by the caller is kept, as it lies nearer to the cause.
    if (!flushed && error.empty()) error = path + ": " + std::strerror(errno);
    return flushed;
}

// Cuts the 8-bit channel at `shift` out of a colour and widens it to the 16 bits of a TIFF colour
// map. The factor 257 is 0x101, which repeats the byte: 0x80 becomes 0x8080 and 0xFF becomes
// 0xFFFF, so full intensity stays full.
uint16_t map_entry(uint32_t color, int shift) {
    return static_cast<uint16_t>(((color >> shift) & 0xFF) * 257);
}

// ---- PNG --------------------------------------------------------------------

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    // libpng requires that an error handler does not return. During writing the jump lands at the
    // setjmp in write_png_rows(), which then returns false; the message has to be stored before
    // it.
    png_longjmp(png, 1);
}

// Given to libpng in place of its default handler, which would print warnings to stderr.
void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Everything with a destructor lives outside the setjmp frame.
bool write_png_rows(png_structp png, png_infop info, std::FILE* file, const PngFile& fixture,
                    const png_color* palette, png_const_bytep* rows) {
    // Zero on the first pass; an error in one of the calls below comes back here with 1. The
    // caller destroys the structs in both cases.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bitDepth, fixture.colorType,
                 fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // `palette` is the converted copy of fixture.palette that write_png_file() makes entry by
    // entry, so the size of one holds for the other.
    if (!fixture.palette.empty())
        png_set_PLTE(png, info, palette, static_cast<int>(fixture.palette.size()));
    // tRNS has two forms: here one alpha per palette entry, below a single colour that counts as
    // transparent. The alpha list may be shorter than the palette; the remaining entries are
    // opaque.
    if (!fixture.paletteAlpha.empty())
        png_set_tRNS(png, info, fixture.paletteAlpha.data(),
                     static_cast<int>(fixture.paletteAlpha.size()), nullptr);
    if (fixture.hasTransparentColor) png_set_tRNS(png, info, nullptr, 0, &fixture.transparentColor);
    if (fixture.pixelsPerMeter != 0)
        png_set_pHYs(png, info, fixture.pixelsPerMeter, fixture.pixelsPerMeter,
                     PNG_RESOLUTION_METER);
    if (!fixture.iccProfile.empty())
        png_set_iCCP(png, info, "test profile", PNG_COMPRESSION_TYPE_BASE,
                     fixture.iccProfile.data(),
                     static_cast<png_uint_32>(fixture.iccProfile.size()));
    if (!fixture.exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(fixture.exif.size()),
                       const_cast<png_bytep>(fixture.exif.data()));
    // Writes the chunks that precede the pixels, so the palette, transparency, resolution, profile
    // and EXIF data must be set by now.
    png_write_info(png, info);
    // Every pass of an interlaced image takes all rows again.
    const int passes = png_set_interlace_handling(png);
    // One pass without interlacing, seven with Adam7: an interlaced image 8 rows high makes 56
    // calls. libpng picks the pixels that belong to the pass out of the full row.
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < fixture.height; ++y) png_write_row(png, rows[y]);
    png_write_end(png, info);
    return true;
}

// ---- JPEG -------------------------------------------------------------------

struct JpegErrors {
    // Must stay the first member: libjpeg knows only the address of the manager, and
    // on_jpeg_error() casts that address back to the whole struct.
    jpeg_error_mgr manager;
    // Filled by the setjmp in compress_jpeg(); on_jpeg_error() may not run before that.
    std::jmp_buf recovery;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which prints the message and ends the process. The text
// is formatted into JpegErrors before the jump, and write_jpeg_file() reads it from there once
// compress_jpeg() has returned false.
[[noreturn]] void on_jpeg_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    errors->manager.format_message(info, errors->message);
    std::longjmp(errors->recovery, 1);
}

// The order matters: jpeg_set_defaults() derives the component table from the input format, so
// that comes first, and it resets quality, sampling and density, so the fixture's own choices come
// after it.
void set_jpeg_parameters(jpeg_compress_struct& info, const JpegFile& fixture) {
    info.image_width = fixture.width;
    info.image_height = fixture.height;
    info.input_components = fixture.components;
    info.in_color_space = fixture.space;
    jpeg_set_defaults(&info);
    // TRUE limits the quantisation values to 255, which baseline decoders need at low qualities.
    jpeg_set_quality(&info, fixture.quality, TRUE);
    // The defaults for YCbCr store chroma at half the width and height, by giving luma the factors
    // 2 and 2. Equal factors of 1 keep each component at full resolution.
    if (!fixture.subsampled) {
        for (int c = 0; c < info.num_components; ++c) {
            info.comp_info[c].h_samp_factor = 1;
            info.comp_info[c].v_samp_factor = 1;
        }
    }
    // Builds the scan script from the number of components, which is settled by
    // jpeg_set_defaults().
    if (fixture.progressive) jpeg_simple_progression(&info);
    info.density_unit = fixture.densityUnit;
    info.X_density = fixture.density;
    info.Y_density = fixture.density;
}

// APP1 for EXIF, then the ICC profile cut into APP2 markers.
void write_jpeg_markers(jpeg_compress_struct& info, const JpegFile& fixture) {
    // The bytes go out as they are, so the block must already begin with the "Exif" prefix that
    // exif_orientation_block() adds on request.
    if (!fixture.exif.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 1, fixture.exif.data(),
                          static_cast<unsigned>(fixture.exif.size()));
    const Bytes& profile = fixture.iccProfile;
    // A chunk size of 0 is raised to 1, which keeps the division below defined.
    const size_t chunk = std::max<size_t>(1, fixture.iccChunk);
    // Rounded up: 100 bytes in chunks of 40 make three markers of 40, 40 and 20 bytes. An empty
    // profile gives 0 and writes no marker.
    const size_t count = (profile.size() + chunk - 1) / chunk;
    for (size_t i = 0; i < count; ++i) {
        // Twelve identifier bytes, the closing zero included, and two counters precede the data. A
        // marker carries at most 65533 bytes, which leaves 65519 for a piece of the profile.
        Bytes marker = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
        // The piece's number, counted from 1, and the total let a reader join the pieces again.
        // Each has one byte, so the profile must fit in 255 pieces.
        marker.push_back(static_cast<uint8_t>(i + 1));
        marker.push_back(static_cast<uint8_t>(count));
        const size_t start = i * chunk;
        const size_t end = std::min(profile.size(), start + chunk);
        marker.insert(marker.end(), profile.begin() + static_cast<std::ptrdiff_t>(start),
                      profile.begin() + static_cast<std::ptrdiff_t>(end));
        jpeg_write_marker(&info, JPEG_APP0 + 2, marker.data(),
                          static_cast<unsigned>(marker.size()));
    }
}

// `row` holds one row; libjpeg takes rows it may write to.
bool compress_jpeg(jpeg_compress_struct& info, JpegErrors& errors, std::FILE* file,
                   const JpegFile& fixture, uint8_t* row) {
    // Set before jpeg_create_compress(), because creation can already raise an error and the jump
    // needs a valid target.
    if (setjmp(errors.recovery)) return false;
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    set_jpeg_parameters(info, fixture);
    jpeg_start_compress(&info, TRUE);
    // libjpeg accepts extra markers only between the start of compression and the first scanline.
    write_jpeg_markers(info, fixture);
    const size_t rowBytes =
        static_cast<size_t>(fixture.width) * static_cast<size_t>(fixture.components);
    for (uint32_t y = 0; y < fixture.height; ++y) {
        std::memcpy(row, fixture.pixels.data() + y * rowBytes, rowBytes);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

// ---- TIFF -------------------------------------------------------------------

struct TiffCloser {
    // TIFFClose also writes out what is still pending, so the handler's target string must outlive
    // the TIFF.
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct OpenOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Stores the first error in the string behind `user` and ignores later ones, which often just
// follow from it. Returning 1 tells libtiff that the error is dealt with, so its global handler
// does not print it as well. The 0 in the attribute says that the arguments arrive as a va_list
// and only the format can be checked.
__attribute__((format(printf, 4, 0))) int keep_tiff_error(TIFF* /*tiff*/, void* user,
                                                          const char* module, const char* format,
                                                          va_list arguments) {
    auto* error = static_cast<std::string*>(user);
    if (!error->empty()) return 1;
    // A longer message is cut to 511 characters, and vsnprintf still ends it with a zero.
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    *error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    return 1;
}

// As with errors, 1 keeps the warning from the global handler.
int drop_tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

void set_tiff_palette(TIFF* tiff, const TiffPage& page) {
    // libtiff reads 2 to the power of the bit depth entries from each table, 16 for 4 bits,
    // whatever the palette holds. A shorter palette is therefore filled up with black and a longer
    // one cut off.
    const size_t entries = size_t{1} << page.bits;
    std::vector<uint16_t> red(entries), green(entries), blue(entries);
    for (size_t i = 0; i < entries && i < page.palette.size(); ++i) {
        red[i] = map_entry(page.palette[i], 16);
        green[i] = map_entry(page.palette[i], 8);
        blue[i] = map_entry(page.palette[i], 0);
    }
    // libtiff copies the tables, so the vectors may go when the function returns.
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
}

// Sets the tags shared by tiled and stripped pages. Depth and sample count come early because
// libtiff uses the depth to size the colour map and checks the number of extra samples against the
// sample count. Zero or empty members leave their tag out.
void set_tiff_fields(TIFF* tiff, const TiffPage& page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
    if (page.orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, page.orientation);
    if (page.sampleFormat != 0) TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, page.sampleFormat);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                 page.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (!page.extraSamples.empty())
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(page.extraSamples.size()),
                     page.extraSamples.data());
    if (!page.palette.empty()) set_tiff_palette(tiff, page);
    // TIFFSetField takes variable arguments and cannot convert them: the count of a profile has to
    // arrive with 32 bits, that of the extra samples above with 16.
    if (!page.iccProfile.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(page.iccProfile.size()),
                     page.iccProfile.data());
    if (page.resolution > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.resolution);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, page.resolution);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, page.resolutionUnit);
    }
}

// Tiles of interleaved samples (of any depth: a tile's rows start on a byte),
// or with separate planes the tiles of each plane in turn (of whole bytes).
bool write_tiles(TIFF* tiff, const TiffPage& page) {
    // The tile size must be set before TIFFTileSize() is asked for the buffer size. TIFF wants it
    // to be a multiple of 16.
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, page.tileSize);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, page.tileSize);
    const size_t pixelBits = static_cast<size_t>(page.samples) * page.bits;
    const size_t sampleBytes = page.bits / 8u;
    // Interleaved samples need one round over the tiles; separate planes need one for each sample.
    const uint16_t planes = page.separatePlanes ? page.samples : 1;
    // Rows inside a tile are always a full tile wide: 16 pixels of three 8-bit samples take 48
    // bytes, 16 pixels of one bit take 2.
    const size_t tileRowBytes =
        page.separatePlanes ? page.tileSize * sampleBytes : (page.tileSize * pixelBits + 7) / 8;
    Bytes tile(static_cast<size_t>(TIFFTileSize(tiff)));
    for (uint16_t s = 0; s < planes; ++s)
        for (uint32_t ty = 0; ty < page.height; ty += page.tileSize)
            for (uint32_t tx = 0; tx < page.width; tx += page.tileSize) {
                // Tiles at the right and bottom edges are only partly covered; clearing keeps the
                // previous tile's pixels out of the rest.
                std::fill(tile.begin(), tile.end(), 0);
                // With a width of 20 and tiles of 16, the second tile takes 4 columns.
                const uint32_t columns = std::min(page.tileSize, page.width - tx);
                for (uint32_t y = 0; y < page.tileSize && ty + y < page.height; ++y) {
                    const uint8_t* row = page.rows[ty + y].data();
                    uint8_t* to = tile.data() + y * tileRowBytes;
                    if (!page.separatePlanes) {
                        // `tx` is a multiple of the tile size and so of 16, which makes the start
                        // fall on a whole byte at any depth: column 16 at one bit is byte 2. The
                        // length is rounded up, so 4 one-bit pixels still copy their byte.
                        std::memcpy(to, row + tx * pixelBits / 8, (columns * pixelBits + 7) / 8);
                        continue;
                    }
                    // Picks sample `s` out of the interleaved row: with three samples of one byte,
                    // pixel 2 of plane 1 lies at byte 2 * 3 + 1 = 7.
                    for (uint32_t x = 0; x < columns; ++x)
                        std::memcpy(to + x * sampleBytes,
                                    row + ((tx + x) * page.samples + s) * sampleBytes, sampleBytes);
                }
                // The plane number counts only with separate planes; otherwise it is 0 here.
                if (TIFFWriteTile(tiff, tile.data(), tx, ty, 0, s) < 0) return false;
            }
    return true;
}

// One plane after the other: each plane is a run of strips of its own.
bool write_planes(TIFF* tiff, const TiffPage& page) {
    // Samples are copied as whole bytes, so the depth must be a multiple of 8.
    const size_t sampleBytes = page.bits / 8u;
    Bytes plane(page.width * sampleBytes);
    for (uint16_t s = 0; s < page.samples; ++s)
        for (uint32_t y = 0; y < page.height; ++y) {
            // The line is gathered anew for each row, so libtiff may change the buffer while
            // coding it.
            for (uint32_t x = 0; x < page.width; ++x)
                std::memcpy(plane.data() + x * sampleBytes,
                            page.rows[y].data() + (x * page.samples + s) * sampleBytes,
                            sampleBytes);
            if (TIFFWriteScanline(tiff, plane.data(), y, s) != 1) return false;
        }
    return true;
}

// TIFFWriteScanline is told no length: each row must hold a full scanline for the page's width,
// samples and depth.
bool write_strips(TIFF* tiff, const TiffPage& page) {
    Bytes row;
    for (uint32_t y = 0; y < page.height; ++y) {
        row = page.rows[y];  // libtiff may code the row in place
        if (TIFFWriteScanline(tiff, row.data(), y, 0) != 1) return false;
    }
    return true;
}

// Fields come first, because the layout of tiles and strips is computed from them, then the
// pixels, then the directory. TIFFWriteDirectory() ends the page and starts an empty directory, so
// the next page inherits no tags.
bool write_tiff_page(TIFF* tiff, const TiffPage& page) {
    set_tiff_fields(tiff, page);
    bool written = false;
    if (page.tileSize != 0) {
        written = write_tiles(tiff, page);
    } else {
        // Passing 0 asks libtiff for its default strip height, which it derives from the fields
        // already set.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                     page.rowsPerStrip != 0 ? page.rowsPerStrip : TIFFDefaultStripSize(tiff, 0));
        written = page.separatePlanes ? write_planes(tiff, page) : write_strips(tiff, page);
    }
    return written && TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

// Appends the low 16 bits, low byte first, as BMP stores numbers on any machine; higher bits are
// dropped.
void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first: 0x12345678 becomes 78 56 34 12.
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Asks `sample` for each value and packs the results into rows that start on a byte and fill it
// from the high bits down. The size is rounded up: three 4-bit pixels are 12 bits and take 2
// bytes.
Rows packed_rows(int width, int height, int channels, int bitDepth, const SampleAt& sample) {
    Rows rows;
    for (int y = 0; y < height; ++y) {
        Bytes row(static_cast<size_t>((width * channels * bitDepth + 7) / 8), 0);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = sample(x, y, c);
                const size_t index = static_cast<size_t>(x * channels + c);
                // Sixteen-bit samples are stored with the high byte first.
                if (bitDepth == 16) {
                    row[index * 2] = static_cast<uint8_t>(v >> 8);
                    row[index * 2 + 1] = static_cast<uint8_t>(v);
                } else if (bitDepth == 8) {
                    row[index] = static_cast<uint8_t>(v);
                } else {
                    const size_t bit = index * static_cast<size_t>(bitDepth);
                    // For depths of 1, 2 and 4, where a sample never crosses a byte. At 2 bits,
                    // sample 1 starts at bit 2 and is shifted by 8 - 2 - 2 = 4, so the value 3
                    // adds 0x30. The OR relies on the zeroed row, and a value too large for the
                    // depth would spill into its left neighbour.
                    row[bit / 8] |= static_cast<uint8_t>(v << (8 - bitDepth - bit % 8));
                }
            }
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- BMP --------------------------------------------------------------------

uint32_t bmp_row_size(int32_t width, uint16_t bits) {
    // Widened before abs(), since the smallest 32-bit number has no positive counterpart in 32
    // bits.
    const uint64_t rowBits = static_cast<uint64_t>(std::abs(int64_t{width})) * bits;
    // Rounds up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which makes 4 words or 16
    // bytes.
    return static_cast<uint32_t>((rowBits + 31) / 32 * 4);
}

namespace {

// Builds what precedes the pixels: the 14-byte file header, the information header, masks and
// palette. `pixelBytes` only enters the size fields, so a head can be made without pixel data.
std::string bmp_head_with(const BmpFile& file, uint64_t pixelBytes, bool statesImageSize) {
    const bool core = file.headerSize == 12;
    // A 40-byte header has no room for colour masks, so they follow it: three for compression 3,
    // four for compression 6. Larger headers carry them inside.
    const size_t masksAfter = file.headerSize == 40 && file.compression == 3
                                  ? 12
                                  : (file.headerSize == 40 && file.compression == 6 ? 16 : 0);
    const size_t paletteBytes = file.palette.size() * (core ? 3 : 4);
    // Where the pixels start: a 40-byte header with two palette entries gives 14 + 40 + 8 = 62.
    // The bytes appended below must add up to the same number.
    const auto offset = static_cast<uint32_t>(14 + file.headerSize + masksAfter + paletteBytes);

    std::string out = "BM";
    put32(out, static_cast<uint32_t>(offset + pixelBytes));
    put32(out, 0);
    put32(out, offset);
    put32(out, file.headerSize);
    if (core) {
        put16(out, static_cast<uint32_t>(file.width));
        put16(out, static_cast<uint32_t>(file.height));
        put16(out, 1);
        put16(out, file.bits);
    } else {
        put32(out, static_cast<uint32_t>(file.width));
        // A negative height marks a top-down image and is stored in two's complement: -2 becomes
        // FE FF FF FF.
        put32(out, static_cast<uint32_t>(file.height));
        put16(out, 1);
        put16(out, file.bits);
        put32(out, file.compression);
        put32(out, statesImageSize ? static_cast<uint32_t>(pixelBytes) : 0);
        put32(out, static_cast<uint32_t>(file.pixelsPerMeter));
        put32(out, static_cast<uint32_t>(file.pixelsPerMeter));
        put32(out, file.colorsUsed);
        put32(out, 0);
        // The mask fields directly follow the first 40 bytes, a fourth one from header size 56 on.
        // Missing masks are written as 0, and the resize fills the remaining fields with zeros, up
        // to 122 bytes in all for a 108-byte header.
        if (file.headerSize > 40) {
            const size_t fields = file.headerSize >= 56 ? 4 : 3;
            for (size_t i = 0; i < fields; ++i)
                put32(out, i < file.masks.size() ? file.masks[i] : 0);
            out.resize(14 + file.headerSize, '\0');
        }
        // These bytes are already counted in `offset`, so file.masks must hold exactly three or
        // four entries to match.
        if (masksAfter != 0) {
            for (uint32_t mask : file.masks) put32(out, mask);
        }
    }
    // Entries are stored blue, green, red: 0x112233 becomes 33 22 11, with a fourth zero byte
    // except after the 12-byte header.
    for (uint32_t color : file.palette) {
        out += static_cast<char>(color & 0xFF);
        out += static_cast<char>((color >> 8) & 0xFF);
        out += static_cast<char>((color >> 16) & 0xFF);
        if (!core) out += '\0';
    }
    return out;
}

}  // namespace

// Computes the size of uncompressed pixels from the dimensions alone and never looks at file.rows.
// A 24-bit image 5 wide and -2 high counts 2 * 16 = 32 bytes.
std::string bmp_head(const BmpFile& file) {
    const uint64_t rows = static_cast<uint64_t>(std::abs(int64_t{file.height}));
    return bmp_head_with(file, uint64_t{bmp_row_size(file.width, file.bits)} * rows,
                         file.statesImageSize);
}

// `data` is already coded, for example by bmp_run_length(). Its length cannot be derived from the
// dimensions, so the header states it regardless of file.statesImageSize; file.compression must
// already name the coding.
std::string bmp_run_length_bytes(const BmpFile& file, const std::string& data) {
    return bmp_head_with(file, data.size(), true) + data;
}

// The header describes file.height rows while the loop stores those in file.rows, so the two
// counts should agree unless a mismatch is wanted.
std::string bmp_bytes(const BmpFile& file) {
    std::string out = bmp_head(file);
    const size_t rowSize = bmp_row_size(file.width, file.bits);
    const bool topDown = file.height < 0;
    for (size_t i = 0; i < file.rows.size(); ++i) {
        // file.rows has the top row first. A positive height stores the bottom row first, so of
        // three rows rows[2] is written before the others.
        const Bytes& row = file.rows[topDown ? i : file.rows.size() - 1 - i];
        std::string stored(row.begin(), row.end());
        // Fills the row up to its 4-byte boundary with the chosen padding byte; a row that is too
        // long is cut.
        stored.resize(rowSize, static_cast<char>(file.padding));
        out += stored;
    }
    return out;
}

namespace {

// At 4 bits the left pixel of a pair is in the high half: pixel 3 is the low half of byte 1.
uint8_t index_at(const Bytes& row, int x, uint16_t bits) {
    if (bits == 8) return row[static_cast<size_t>(x)];
    const uint8_t pair = row[static_cast<size_t>(x / 2)];
    return static_cast<uint8_t>(x % 2 == 0 ? pair >> 4 : pair & 0x0F);
}

// Pixels from `x` on that repeat the pattern of the first (RLE8) or first two
// (RLE4), at most 255.
int repeat_length(const Bytes& row, int x, int width, uint16_t bits) {
    // RLE4 runs alternate between two values, so a pixel is compared with the first or second of
    // the run: 1 2 1 2 1 3 gives 5. At 4 bits a second pixel is compared with itself, so two
    // neighbours always count as a run of 2; hence callers ask for 3 or more.
    const int period = bits == 8 ? 1 : 2;
    int length = 1;
    while (x + length < width && length < 255 &&
           index_at(row, x + length, bits) == index_at(row, x + length % period, bits))
        ++length;
    return length;
}

// Codes one row as repeats (count, value) and absolute runs (0, count, pixels). The code that ends
// the row is added by bmp_run_length().
void put_run_length_row(std::string& out, const Bytes& row, int width, uint16_t bits) {
    for (int x = 0; x < width;) {
        const int repeat = repeat_length(row, x, width, bits);
        // One or two remaining pixels also go out as repeats, because after a zero byte the counts
        // 0, 1 and 2 are escape codes. An absolute run therefore needs at least three pixels.
        if (repeat >= 3 || width - x < 3) {
            const int count = std::min(repeat, width - x);
            uint8_t value = index_at(row, x, bits);
            // Both halves of the byte are used in turn: 1 2 1 2 1 is coded as 05 12. For a single
            // pixel the second half stays 0.
            if (bits == 4)
                value =
                    static_cast<uint8_t>(value << 4 | (count > 1 ? index_at(row, x + 1, bits) : 0));
            out += static_cast<char>(count);
            out += static_cast<char>(value);
            x += count;
            continue;
        }
        // In 8 bits 1 2 3 4 4 4 becomes 00 03 01 02 03 00 and then 03 04. The first three pixels
        // are taken unconditionally, which the check above has made sure exist.
        int count = 0;  // an absolute run up to where a repeat of three starts
        while (x + count < width && count < 255 &&
               (count < 3 || repeat_length(row, x + count, width, bits) < 3))
            ++count;
        out += '\0';
        out += static_cast<char>(count);
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            const uint8_t index = index_at(row, x + i, bits);
            if (bits == 8)
                bytes += static_cast<char>(index);
            else if (i % 2 == 0)
                bytes += static_cast<char>(index << 4);
            else
                bytes.back() = static_cast<char>(bytes.back() | index);
        }
        // The format aligns absolute runs to 16 bits; five 4-bit pixels take 3 bytes and get a
        // fourth.
        if (bytes.size() % 2 != 0) bytes += '\0';
        out += bytes;
        x += count;
    }
}

}  // namespace

std::string bmp_run_length(const Rows& rows, int width, uint16_t bits) {
    std::string out;
    // Starts with the last row, as run-length bitmaps are stored bottom-up. The test before the
    // decrement lets the unsigned index reach 0 and stop.
    for (size_t i = rows.size(); i-- > 0;) {
        put_run_length_row(out, rows[i], width, bits);
        // 00 00 ends a row; after the top row 00 01 ends the bitmap instead. The explicit length 2
        // is needed because the literals contain zero bytes. Without rows the result is empty.
        out += std::string(i == 0 ? "\0\1" : "\0\0", 2);
    }
    return out;
}

// ---- PNM --------------------------------------------------------------------

std::string pnm_bytes(char type, int width, int height, int maxValue, const SampleAt& sample) {
    std::string out = std::string("P") + type + "\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n";
    // Bitmaps of type 4 have no maximum value in their header; writing one would be read as
    // pixels.
    if (type != '4') out += std::to_string(maxValue) + "\n";
    const int channels = type == '6' ? 3 : 1;
    for (int y = 0; y < height; ++y) {
        // One bit a pixel, leftmost in the high bit, rows padded to a byte. A width of 10 takes 2
        // bytes, and pixel 9 is bit 0x40 of the second. A non-zero sample sets its bit, which
        // means black.
        if (type == '4') {
            std::string row(static_cast<size_t>((width + 7) / 8), '\0');
            for (int x = 0; x < width; ++x)
                if (sample(x, y, 0) != 0)
                    row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
            out += row;
            continue;
        }
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = sample(x, y, c);
                // A maximum above 255 calls for two bytes a sample, high byte first: 1000 is
                // stored as 03 E8.
                if (maxValue > 255) out += static_cast<char>(v >> 8);
                out += static_cast<char>(v & 0xFF);
            }
    }
    return out;
}

// ---- PNG --------------------------------------------------------------------

bool write_png_file(const std::string& path, const PngFile& png, std::string& error) {
    // write_png_rows() indexes the rows up to the height. Only their number is checked here; each
    // must also be long enough for its width, as libpng receives bare pointers.
    if (png.rows.size() < png.height) {
        error = path + ": fewer rows than the image is high";
        return false;
    }
    File file = open_for_writing(path, error);
    if (file == nullptr) return false;
    std::vector<png_color> palette;
    for (uint32_t c : png.palette)
        palette.push_back({static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8),
                           static_cast<png_byte>(c)});
    std::vector<png_const_bytep> rows;
    for (const Bytes& row : png.rows) rows.push_back(row.data());
    std::string message;
    // on_png_error() writes through the address of `message`, so the string must live as long as
    // the writer.
    png_structp writer =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, on_png_error, on_png_warning);
    png_infop info = writer != nullptr ? png_create_info_struct(writer) : nullptr;
    const bool written = info != nullptr &&
                         write_png_rows(writer, info, file.get(), png, palette.data(), rows.data());
    // Reached after success and failure alike, and accepts null for a struct that was never made.
    png_destroy_write_struct(&writer, &info);
    // An empty message means that no error was reported, which is the case when one of the structs
    // could not be allocated.
    if (!written) error = path + ": libpng: " + (message.empty() ? "no memory" : message);
    // close_file() stands first so that the stream is closed even when writing failed.
    return close_file(file, path, error) && written;
}

// ---- EXIF -------------------------------------------------------------------

Bytes exif_orientation_block(uint16_t orientation, bool bigEndian, bool jpegPrefix) {
    // Builds a small TIFF structure: an 8-byte header and a directory with one entry, 26 bytes
    // together or 32 with the prefix. The orientation is not checked, so values outside 1 to 8 can
    // be written too.
    Bytes out;
    // JPEG markers need this prefix, the PNG eXIf chunk does not. Offsets inside the block count
    // from the byte-order mark behind it, so they are the same in both.
    if (jpegPrefix) out = {'E', 'x', 'i', 'f', 0, 0};
    // Appends the low `bytes` bytes of a value in the chosen order: 274 is 01 12 big-endian and 12
    // 01 little-endian.
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    };
    out.push_back(bigEndian ? 'M' : 'I');
    out.push_back(bigEndian ? 'M' : 'I');
    put(42, 2);
    put(8, 4);    // the directory follows the header
    put(1, 2);    // one entry
    put(274, 2);  // Orientation
    put(3, 2);    // SHORT
    put(1, 4);    // one value
    // A SHORT sits at the start of its four-byte field in either byte order. Writing it as one
    // 4-byte number would move it to the end in big-endian files.
    put(orientation, 2);
    put(0, 2);  // the rest of the value field
    put(0, 4);  // no next directory
    return out;
}

// ---- JPEG -------------------------------------------------------------------

bool write_jpeg_file(const std::string& path, const JpegFile& jpeg, std::string& error) {
    const size_t rowBytes = static_cast<size_t>(jpeg.width) * static_cast<size_t>(jpeg.components);
    // compress_jpeg() copies row after row without a check of its own, so the pixels must cover
    // the whole image here.
    if (jpeg.pixels.size() < rowBytes * jpeg.height) {
        error = path + ": fewer pixels than the image holds";
        return false;
    }
    File file = open_for_writing(path, error);
    if (file == nullptr) return false;
    // Allocated outside the frame that an error jumps back to, so it is freed normally.
    Bytes row(rowBytes);
    jpeg_compress_struct info{};
    JpegErrors errors{};
    // The handler must be in place before the compressor is created. jpeg_std_error() fills in the
    // defaults, so error_exit is replaced after it.
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_jpeg_error;
    const bool written = compress_jpeg(info, errors, file.get(), jpeg, row.data());
    // Frees the compressor after success and after a jump out of the middle; `info` starts zeroed,
    // so this also works when creation failed early.
    jpeg_destroy_compress(&info);
    if (!written) error = path + ": libjpeg: " + errors.message;
    return close_file(file, path, error) && written;
}

// ---- TIFF -------------------------------------------------------------------

TiffPage tiff_page(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                   uint16_t photometric, uint16_t compression) {
    // The caller still has to add the rows: write_tiff_file() refuses a page with fewer than
    // `height`.
    TiffPage page;
    page.width = width;
    page.height = height;
    page.bits = bits;
    page.samples = samples;
    page.photometric = photometric;
    page.compression = compression;
    return page;
}

bool write_tiff_file(const std::string& path, const std::vector<TiffPage>& pages,
                     std::string& error) {
    // Checks the pages before the file is opened, so a short last page does not leave the earlier
    // ones half written on disk.
    for (const TiffPage& page : pages) {
        if (page.rows.size() < page.height) {
            error = path + ": a page has fewer rows than it is high";
            return false;
        }
    }
    std::string message;
    std::unique_ptr<TIFFOpenOptions, OpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (options == nullptr) {
        error = path + ": no memory";
        return false;
    }
    // Handlers set through the options belong to this one file, unlike libtiff's global ones, and
    // also catch errors while opening. `message` is declared before the TIFF because closing can
    // still report into it.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_tiff_error, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_tiff_warning, nullptr);
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpenExt(path.c_str(), "w", options.get()));
    bool written = tiff != nullptr;
    // Stops at the first page that fails.
    for (size_t i = 0; written && i < pages.size(); ++i)
        written = write_tiff_page(tiff.get(), pages[i]);
    tiff.reset();
    if (!written) error = path + ": libtiff: " + (message.empty() ? "cannot write" : message);
    return written;
}

// Changes the size stated in a JPEG's frame header and leaves the coded data alone, so the two
// disagree. `marker` is the second byte of the frame marker, 0xC0 for baseline or 0xC2 for
// progressive. The first matching byte pair is taken, so it must not occur earlier, say in
// metadata. Returns an empty string when there is no complete frame header.
std::string with_frame_size(std::string jpeg, uint8_t marker, uint16_t height, uint16_t width) {
    const size_t frame = jpeg.find(std::string{'\xFF', static_cast<char>(marker)});
    if (frame == std::string::npos || jpeg.size() < frame + 9) return {};
    // Frame header: marker, length, precision, height, width (big-endian).
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    // A height of 300 is 0x012C: 01 goes to offset 5 and 2C to offset 6.
    jpeg[frame + 6] = static_cast<char>(height & 0xFF);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

}  // namespace image_files

namespace image_files {
namespace {

// Passed to the callbacks as user data. It does not own the file, which write_jpx_file() closes.
struct JpxSink {
    std::FILE* file;
};

OPJ_SIZE_T jpx_write(void* buffer, OPJ_SIZE_T count, void* user) {
    return std::fwrite(buffer, 1, count, static_cast<JpxSink*>(user)->file);
}
OPJ_OFF_T jpx_skip(OPJ_OFF_T count, void* user) {
    return std::fseek(static_cast<JpxSink*>(user)->file, static_cast<long>(count), SEEK_CUR) == 0
               ? count
               : -1;
}
// Needed for JP2 files, where OpenJPEG goes back to fill in the length of the codestream box once
// it is known.
OPJ_BOOL jpx_seek(OPJ_OFF_T to, void* user) {
    return std::fseek(static_cast<JpxSink*>(user)->file, static_cast<long>(to), SEEK_SET) == 0;
}

}  // namespace

// Expects interleaved samples, one byte each up to 8 bits of precision and two bytes, high byte
// first, above that. They are spread over OpenJPEG's separate component planes and coded into a
// JP2 file or a bare codestream.
bool write_jpx_file(const std::string& path, const JpxFile& jpx, std::string& error) {
    const size_t pixels = size_t{jpx.width} * jpx.height;
    const size_t sampleBytes = jpx.precision > 8 ? 2 : 1;
    if (jpx.pixels.size() != pixels * static_cast<size_t>(jpx.components) * sampleBytes) {
        error = "JPEG 2000 fixture: wrong number of samples";
        return false;
    }
    std::vector<opj_image_cmptparm_t> parts(static_cast<size_t>(jpx.components));
    for (opj_image_cmptparm_t& part : parts) {
        part = {};
        part.dx = part.dy = 1;
        part.w = jpx.width;
        part.h = jpx.height;
        part.prec = static_cast<OPJ_UINT32>(jpx.precision);
    }
    opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(jpx.components), parts.data(),
                                          jpx.components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // opj_image_create() sizes the components but leaves the image area at zero, and the encoder
    // takes the image's extent from it.
    image->x1 = jpx.width;
    image->y1 = jpx.height;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < jpx.components; ++c) {
            // With three 16-bit components, component 2 of pixel 1 starts at byte (3 + 2) * 2 =
            // 10.
            const size_t at =
                (i * static_cast<size_t>(jpx.components) + static_cast<size_t>(c)) * sampleBytes;
            image->comps[c].data[i] =
                sampleBytes == 1 ? jpx.pixels[at] : (jpx.pixels[at] << 8 | jpx.pixels[at + 1]);
        }
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    // A rate is a compression ratio: 10 asks for a tenth of the size, 0 for no loss, which goes
    // with the reversible transform.
    parameters.tcp_rates[0] = jpx.irreversible ? 10 : 0;
    parameters.cp_disto_alloc = 1;
    parameters.irreversible = jpx.irreversible ? 1 : 0;
    // The colour transform works on three components, so a grey image must go without it.
    parameters.tcp_mct = jpx.components == 3 ? 1 : 0;
    parameters.numresolution = 3;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    opj_codec_t* codec = opj_create_compress(jpx.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    JpxSink sink{file};
    opj_stream_t* stream = opj_stream_default_create(OPJ_FALSE);
    // The null free function leaves `sink` and the file to this function.
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, jpx_write);
    opj_stream_set_skip_function(stream, jpx_skip);
    opj_stream_set_seek_function(stream, jpx_seek);
    // The file is tested first, so no callback ever runs on a null stream; the first failing step
    // skips the rest.
    const bool made = file != nullptr && opj_setup_encoder(codec, &parameters, image) &&
                      opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                      opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (file != nullptr && std::fclose(file) != 0) return false;
    if (!made) error = "OpenJPEG could not write " + path;
    return made;
}

}  // namespace image_files
