#include "bench/codecs.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

// libjpeg's header needs the size types declared first.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

namespace bench {
namespace {

// ---- libpng -----------------------------------------------------------------

[[noreturn]] void on_png_error(png_structp png, png_const_charp /*message*/) {
    png_longjmp(png, 1);
}

void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Follows the chunks of the PNG file and counts the IDAT payload only: the
// bytes an image stream would hold, without the file's framing.
struct PngSink {
    uint32_t signatureLeft = 8;
    uint8_t header[8] = {};
    uint32_t headerFill = 0;
    uint32_t chunkLeft = 0;
    uint32_t crcLeft = 0;
    bool isData = false;
    uint64_t dataBytes = 0;
};

size_t take_up_to(uint32_t& left, size_t count) {
    const size_t taken = count < left ? count : left;
    left -= static_cast<uint32_t>(taken);
    return taken;
}

void count_png_bytes(png_structp png, png_bytep data, size_t count) {
    PngSink& sink = *static_cast<PngSink*>(png_get_io_ptr(png));
    while (count > 0) {
        size_t taken = 0;
        if (sink.signatureLeft > 0) {
            taken = take_up_to(sink.signatureLeft, count);
        } else if (sink.chunkLeft > 0) {
            taken = take_up_to(sink.chunkLeft, count);
            if (sink.isData) sink.dataBytes += taken;
        } else if (sink.crcLeft > 0) {
            taken = take_up_to(sink.crcLeft, count);
        } else {
            sink.header[sink.headerFill++] = *data;
            taken = 1;
            if (sink.headerFill == sizeof sink.header) {
                const uint8_t* h = sink.header;
                sink.chunkLeft = (static_cast<uint32_t>(h[0]) << 24) |
                                 (static_cast<uint32_t>(h[1]) << 16) |
                                 (static_cast<uint32_t>(h[2]) << 8) | h[3];
                sink.isData = h[4] == 'I' && h[5] == 'D' && h[6] == 'A' && h[7] == 'T';
                sink.crcLeft = 4;
                sink.headerFill = 0;
            }
        }
        data += taken;
        count -= taken;
    }
}

void flush_nothing(png_structp /*png*/) {}

// The plug-in writes colour type 3 for indexed and bilevel rows, 2 for 24 bits,
// and 0 for 8-bit rows to be filtered (the vr8pdf command asks for that with
// "COLORTYPE" 0: libpng never filters palette rows); "filtering off" is
// PNG_FILTER_NONE and "on" lets libpng choose per row.
bool write_png(png_structp png, png_infop info, const Image& image, Coding coding,
               const uint8_t* rows, PngSink* sink) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, count_png_bytes, flush_nothing);
    const bool rgb = image.bitCount == 24;
    const bool grayIndexes = !rgb && coding == Coding::FlateOn;
    png_set_IHDR(png, info, image.width, image.height, rgb ? 8 : image.bitCount,
                 rgb           ? PNG_COLOR_TYPE_RGB
                 : grayIndexes ? PNG_COLOR_TYPE_GRAY
                               : PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!rgb && !grayIndexes) {
        png_color colors[256];
        const size_t count = image.palette.size() < 256 ? image.palette.size() : 256;
        for (size_t i = 0; i < count; ++i)
            colors[i] = {image.palette[i].rgbRed, image.palette[i].rgbGreen,
                         image.palette[i].rgbBlue};
        png_set_PLTE(png, info, colors, static_cast<int>(count));
    }
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   coding == Coding::FlateOn ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
    png_set_compression_level(png, Z_DEFAULT_COMPRESSION);
    png_set_compression_mem_level(png, 8);
    png_write_info(png, info);
    const uint32_t rowSize = library_row_size(image);
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, rows + static_cast<size_t>(y) * rowSize);
    png_write_end(png, info);
    return true;
}

CodecOutcome code_png(const Image& image, Coding coding, const std::vector<uint8_t>& rows) {
    CodecOutcome outcome;
    PngSink sink;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info != nullptr) outcome.ok = write_png(png, info, image, coding, rows.data(), &sink);
    png_destroy_write_struct(&png, &info);
    outcome.codedBytes = sink.dataBytes;
    return outcome;
}

// ---- libjpeg ----------------------------------------------------------------

constexpr size_t kJpegBufferSize = 65536;  // the plug-in's piece size

struct JpegJob {
    jpeg_compress_struct compressor;
    jpeg_error_mgr errors;
    jpeg_destination_mgr destination;
    std::jmp_buf recovery;
    JOCTET buffer[kJpegBufferSize];
    uint64_t bytes;
};

JpegJob& job_of(j_common_ptr compressor) {
    return *static_cast<JpegJob*>(compressor->client_data);
}

[[noreturn]] void on_jpeg_error(j_common_ptr compressor) {
    std::longjmp(job_of(compressor).recovery, 1);
}

void on_jpeg_message(j_common_ptr /*compressor*/) {}

void start_destination(j_compress_ptr compressor) {
    JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(compressor));
    job.destination.next_output_byte = job.buffer;
    job.destination.free_in_buffer = kJpegBufferSize;
}

boolean pass_full_buffer(j_compress_ptr compressor) {
    JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(compressor));
    job.bytes += kJpegBufferSize;
    start_destination(compressor);
    return TRUE;
}

void pass_last_bytes(j_compress_ptr compressor) {
    JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(compressor));
    job.bytes += kJpegBufferSize - job.destination.free_in_buffer;
}

// The plug-in's settings: defaults for RGB input, YCbCr, quality 75 with baseline
// tables, the slow integer transform.
bool write_jpeg(JpegJob& job, const Image& image, const uint8_t* rows) {
    if (setjmp(job.recovery)) return false;
    jpeg_create_compress(&job.compressor);
    job.destination.init_destination = start_destination;
    job.destination.empty_output_buffer = pass_full_buffer;
    job.destination.term_destination = pass_last_bytes;
    job.compressor.dest = &job.destination;
    job.compressor.image_width = image.width;
    job.compressor.image_height = image.height;
    job.compressor.input_components = 3;
    job.compressor.in_color_space = JCS_RGB;
    jpeg_set_defaults(&job.compressor);
    jpeg_set_colorspace(&job.compressor, JCS_YCbCr);
    jpeg_set_quality(&job.compressor, kJpegQuality, TRUE);
    job.compressor.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&job.compressor, TRUE);
    const uint32_t rowSize = library_row_size(image);
    for (uint32_t y = 0; y < image.height; ++y) {
        // libjpeg's row pointers are not const, but it only reads the rows.
        JSAMPROW row = const_cast<JSAMPROW>(rows + static_cast<size_t>(y) * rowSize);
        jpeg_write_scanlines(&job.compressor, &row, 1);
    }
    jpeg_finish_compress(&job.compressor);
    return true;
}

CodecOutcome code_jpeg(const Image& image, const std::vector<uint8_t>& rows) {
    auto job = std::make_unique<JpegJob>();
    job->compressor.err = jpeg_std_error(&job->errors);
    job->errors.error_exit = on_jpeg_error;
    job->errors.output_message = on_jpeg_message;
    job->compressor.client_data = job.get();
    CodecOutcome outcome;
    outcome.ok = write_jpeg(*job, image, rows.data());
    outcome.codedBytes = job->bytes;
    jpeg_destroy_compress(&job->compressor);
    return outcome;
}

// ---- libtiff ----------------------------------------------------------------

// A file that keeps nothing: positions and length only, and a count of the
// bytes written while the strip is being coded.
struct NullFile {
    uint64_t position = 0, length = 0;
    bool inStrip = false;
    uint64_t stripBytes = 0;
};

NullFile& file_of(thandle_t handle) {
    return *static_cast<NullFile*>(handle);
}

tmsize_t read_nothing(thandle_t /*handle*/, void* /*buffer*/, tmsize_t /*count*/) {
    return 0;
}

tmsize_t write_nowhere(thandle_t handle, void* /*buffer*/, tmsize_t count) {
    NullFile& file = file_of(handle);
    if (count <= 0) return 0;
    const auto size = static_cast<uint64_t>(count);
    file.position += size;
    if (file.position > file.length) file.length = file.position;
    if (file.inStrip) file.stripBytes += size;
    return count;
}

toff_t seek_null(thandle_t handle, toff_t offset, int origin) {
    NullFile& file = file_of(handle);
    if (origin == SEEK_SET)
        file.position = offset;
    else if (origin == SEEK_CUR)
        file.position += offset;
    else
        file.position = file.length + offset;
    return file.position;
}

int close_null(thandle_t /*handle*/) {
    return 0;
}
toff_t size_of_null(thandle_t handle) {
    return file_of(handle).length;
}
int map_nothing(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) {
    return 0;
}
void unmap_nothing(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

uint16_t tiff_compression(Coding coding) {
    switch (coding) {
        case Coding::G3:
            return COMPRESSION_CCITTFAX3;
        case Coding::G4:
            return COMPRESSION_CCITTFAX4;
        case Coding::Lzw:
            return COMPRESSION_LZW;
        default:
            return COMPRESSION_PACKBITS;
    }
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// The plug-in's tags: one strip, palette photometric for indexed rows, the
// horizontal predictor for 24-bit LZW, class F fax mode, and a 64 KiB buffer for
// the coded bytes.
void set_strip_tags(TIFF* tiff, const Image& image, Coding coding) {
    const bool rgb = image.bitCount == 24;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, tiff_compression(coding));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 static_cast<uint16_t>(image.bitCount == 1 ? PHOTOMETRIC_MINISBLACK
                                       : rgb               ? PHOTOMETRIC_RGB
                                                           : PHOTOMETRIC_PALETTE));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(rgb ? 3 : 1));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(rgb ? 8 : image.bitCount));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    if (rgb && coding == Coding::Lzw)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, static_cast<uint16_t>(PREDICTOR_HORIZONTAL));
    if (coding == Coding::G3 || coding == Coding::G4)
        TIFFSetField(tiff, TIFFTAG_FAXMODE, FAXMODE_CLASSF);
}

CodecOutcome code_tiff_strip(const Image& image, Coding coding, std::vector<uint8_t>& rows) {
    constexpr size_t kCodedBufferSize = 65536;
    CodecOutcome outcome;
    NullFile file;
    // Outlives the handle: libtiff never frees a buffer it was given, but may
    // still use it while closing.
    std::vector<uint8_t> coded(kCodedBufferSize + 64);
    const std::unique_ptr<TIFF, TiffCloser> tiff(
        TIFFClientOpen("strip", "wB", &file, read_nothing, write_nowhere, seek_null, close_null,
                       size_of_null, map_nothing, unmap_nothing));
    if (tiff == nullptr) return outcome;
    set_strip_tags(tiff.get(), image, coding);
    TIFFWriteBufferSetup(tiff.get(), coded.data(), static_cast<tmsize_t>(kCodedBufferSize));
    const uint32_t rowSize = library_row_size(image);
    file.inStrip = true;
    bool ok = true;
    for (uint32_t y = 0; y < image.height && ok; ++y)
        ok = TIFFWriteScanline(tiff.get(), rows.data() + static_cast<size_t>(y) * rowSize, y, 0) ==
             1;
    ok = ok && TIFFFlushData(tiff.get()) == 1;
    file.inStrip = false;
    ok = ok && TIFFWriteDirectory(tiff.get()) == 1;
    outcome.ok = ok;
    outcome.codedBytes = file.stripBytes;
    return outcome;
}

}  // namespace

CodecOutcome code_alone(const Image& image, Coding coding, std::vector<uint8_t>& rows) {
    switch (coding) {
        case Coding::FlateOff:
        case Coding::FlateOn:
            return code_png(image, coding, rows);
        case Coding::Dct:
            return code_jpeg(image, rows);
        default:
            return code_tiff_strip(image, coding, rows);
    }
}

}  // namespace bench
