// JPEG through the libjpeg 6b interface: gray images become 8-bit gray, YCbCr and
// RGB images 24-bit rows, CMYK and YCCK images 24-bit rows by a plain ink model
// (Adobe files store their inks inverted). The image is decoded again on its way
// into the PDF; the plug-in cannot carry a JPEG stream over unchanged.
//
// libjpeg reports errors by calling error_exit, which must not return: it jumps
// back with longjmp, so the functions that call into the library hold no object
// with a destructor.
#include <cstdio>

#include <jpeglib.h>
// jpeglib.h needs <cstdio> before it; jerror.h after it.
#include <jerror.h>

#include <csetjmp>
#include <cstring>

#include "readers/format_readers.h"

namespace reader {
namespace {

constexpr const char* kFormat = "JPEG";

struct JpegErrors {
    jpeg_error_mgr base;  // first, so that libjpeg's pointer is ours too
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

JpegErrors& errors_of(j_common_ptr info) {
    return *reinterpret_cast<JpegErrors*>(info->err);
}

[[noreturn]] void fail_with_message(j_common_ptr info) {
    JpegErrors& errors = errors_of(info);
    (*info->err->format_message)(info, errors.message);
    std::longjmp(errors.jump, 1);
}

// Warnings that mean the image data is damaged or cut short; libjpeg would go on
// and fill the rest with gray.
bool is_damage_warning(int code) {
    return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
           code == JWRN_MUST_RESYNC || code == JWRN_ARITH_BAD_CODE;
}

void emit_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace output
    if (is_damage_warning(info->err->msg_code)) fail_with_message(info);
    ++info->err->num_warnings;
}

void output_nothing(j_common_ptr) {}

struct JpegDecoder {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    FilePtr file;
    bool created = false;

    JpegDecoder() = default;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

std::string jpeg_failure(const JpegDecoder& decoder) {
    // libjpeg asks for a backing store once the memory limit is reached.
    if (decoder.errors.base.msg_code == JERR_NO_BACKING_STORE) {
        return "JPEG image needs more than " + std::to_string(kMaxBufferedBytes >> 20) +
               " MiB to decode (a progressive or multi-scan image is decoded whole)";
    }
    return std::string("bad JPEG file: ") +
           (decoder.errors.message[0] != '\0' ? decoder.errors.message : "unknown error");
}

bool jpeg_open(JpegDecoder& decoder) {
    decoder.info.err = jpeg_std_error(&decoder.errors.base);
    decoder.errors.base.error_exit = fail_with_message;
    decoder.errors.base.emit_message = emit_message;
    decoder.errors.base.output_message = output_nothing;
    if (setjmp(decoder.errors.jump)) return false;
    decoder.created = true;  // destroying a half-made decompressor is safe
    jpeg_create_decompress(&decoder.info);
    decoder.info.mem->max_memory_to_use = static_cast<long>(kMaxBufferedBytes);
    jpeg_stdio_src(&decoder.info, decoder.file.get());
    jpeg_read_header(&decoder.info, TRUE);
    return true;
}

bool jpeg_start(JpegDecoder& decoder, J_COLOR_SPACE outputSpace) {
    if (setjmp(decoder.errors.jump)) return false;
    decoder.info.out_color_space = outputSpace;
    jpeg_start_decompress(&decoder.info);
    return true;
}

bool jpeg_read_row(JpegDecoder& decoder, JSAMPROW row) {
    if (setjmp(decoder.errors.jump)) return false;
    return jpeg_read_scanlines(&decoder.info, &row, 1) == 1;
}

bool jpeg_finish(JpegDecoder& decoder) {
    if (setjmp(decoder.errors.jump)) return false;
    jpeg_finish_decompress(&decoder.info);
    return true;
}

enum class Mode { Gray, Rgb, Cmyk, InvertedCmyk };

struct JpegLayout {
    Mode mode = Mode::Rgb;
    J_COLOR_SPACE outputSpace = JCS_RGB;
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 3;
};

uint8_t light_of_inks(uint32_t ink, uint32_t black) {
    return static_cast<uint8_t>(((255u - ink) * (255u - black) + 127u) / 255u);
}

void convert_row(const JpegLayout& layout, const uint8_t* source, uint8_t* destination) {
    const uint32_t width = layout.width;
    switch (layout.mode) {
        case Mode::Gray:
            std::memcpy(destination, source, width);
            break;
        case Mode::Rgb:
            for (uint32_t x = 0; x < width; ++x) {
                destination[3 * x] = source[3 * x + 2];
                destination[3 * x + 1] = source[3 * x + 1];
                destination[3 * x + 2] = source[3 * x];
            }
            break;
        case Mode::Cmyk:
        case Mode::InvertedCmyk: {
            const uint8_t flip = layout.mode == Mode::InvertedCmyk ? 255 : 0;
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* inks = source + 4 * x;
                const uint32_t black = inks[3] ^ flip;
                destination[3 * x] = light_of_inks(inks[2] ^ flip, black);
                destination[3 * x + 1] = light_of_inks(inks[1] ^ flip, black);
                destination[3 * x + 2] = light_of_inks(inks[0] ^ flip, black);
            }
            break;
        }
    }
}

class JpegSource : public ImageSource {
public:
    JpegSource(ImageInfo info, std::unique_ptr<JpegDecoder> decoder, const JpegLayout& layout)
        : ImageSource(std::move(info)), decoder_(std::move(decoder)), layout_(layout) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!started_) {
            // A progressive image is decoded whole here, within the memory limit.
            if (!jpeg_start(*decoder_, layout_.outputSpace)) {
                error = jpeg_failure(*decoder_);
                return false;
            }
            if (decoder_->info.output_width != layout_.width ||
                decoder_->info.output_height != layout_.height ||
                decoder_->info.output_components != layout_.components) {
                error = "bad JPEG file: unexpected output layout";
                return false;
            }
            started_ = true;
            row_.resize(static_cast<size_t>(layout_.width) *
                        static_cast<size_t>(layout_.components));
        }
        for (uint32_t i = 0; i < rowCount; ++i) {
            if (!jpeg_read_row(*decoder_, row_.data())) {
                error = jpeg_failure(*decoder_);
                return false;
            }
            convert_row(layout_, row_.data(), destination + rowStride * i);
        }
        if (next_row() + rowCount == layout_.height && !jpeg_finish(*decoder_)) {
            error = jpeg_failure(*decoder_);
            return false;
        }
        return true;
    }

private:
    std::unique_ptr<JpegDecoder> decoder_;
    JpegLayout layout_;
    bool started_ = false;
    std::vector<uint8_t> row_;
};

bool choose_layout(const jpeg_decompress_struct& info, JpegLayout& layout, std::string& error) {
    layout.width = info.image_width;
    layout.height = info.image_height;
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            layout.mode = Mode::Gray;
            layout.outputSpace = JCS_GRAYSCALE;
            layout.components = 1;
            return true;
        case JCS_YCbCr:
        case JCS_RGB:
            layout.mode = Mode::Rgb;
            layout.outputSpace = JCS_RGB;
            layout.components = 3;
            return true;
        case JCS_CMYK:
        case JCS_YCCK:
            layout.mode = info.saw_Adobe_marker ? Mode::InvertedCmyk : Mode::Cmyk;
            layout.outputSpace = JCS_CMYK;
            layout.components = 4;
            return true;
        default:
            break;
    }
    error = "JPEG with " + std::to_string(info.num_components) +
            " components in an unknown colour space is not supported";
    return false;
}

int32_t density_to_pixels_per_meter(unsigned unit, unsigned density) {
    if (unit == 1) return pixels_per_meter_from_inch(density);
    if (unit == 2) return pixels_per_meter_from_centimeter(density);
    return 0;  // an aspect ratio only
}

}  // namespace

Pages open_jpeg(FilePtr file, const ReadOptions& /*options*/, std::string& error) {
    auto decoder = std::make_unique<JpegDecoder>();
    decoder->file = std::move(file);
    if (!jpeg_open(*decoder)) {
        error = jpeg_failure(*decoder);
        return {};
    }
    const jpeg_decompress_struct& header = decoder->info;
    JpegLayout layout;
    if (!choose_layout(header, layout, error)) return {};
    const uint16_t bits = layout.mode == Mode::Gray ? 8 : 24;
    if (!check_image_size(kFormat, layout.width, layout.height, bits, error)) return {};

    ImageInfo info =
        make_image_info(kFormat, layout.width, layout.height, bits,
                        layout.mode == Mode::Gray ? gray_palette() : std::vector<RGBQUAD>{},
                        density_to_pixels_per_meter(header.density_unit, header.X_density),
                        density_to_pixels_per_meter(header.density_unit, header.Y_density));
    Pages pages;
    pages.push_back(std::make_unique<JpegSource>(std::move(info), std::move(decoder), layout));
    return pages;
}

}  // namespace reader
