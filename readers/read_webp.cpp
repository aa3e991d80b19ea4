// WebP through libwebp: lossy and lossless pictures decoded as libwebp decodes
// them (in the host's blue-green-red order), alpha kept beside the rows where
// ReadOptions keep it (straight, as libwebp gives it), else laid over white; every frame
// of an animation a page, composed on its canvas by libwebp's animation decoder
// as a viewer shows it. An ICC profile (ICCP) goes with the page or is applied,
// and an EXIF orientation is applied, as for PNG.
//
// The file is held whole (libwebp decodes from memory), and so is a picture
// while its page is read: both are bounded by kMaxBufferedBytes, and the
// decoded pixels by the file's size.
#include "readers/read_webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "readers/deferred_libraries.h"
#include "readers/finished_page.h"
#include "readers/orientation.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr const char* kFormat = "WebP";
// Bytes of pixels a byte may decode to: lossless WebP repeats earlier pixels
// 4,096 at a time for a few bits, far beyond any real file.
constexpr uint64_t kWebpBytesPerByte = 8192;
// Frames of one animation, as for GIF.
constexpr uint32_t kMaxWebpFrames = 65535;

struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { webp().WebPDemuxDelete(demux); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

struct AnimDeleter {
    void operator()(WebPAnimDecoder* decoder) const { webp().WebPAnimDecoderDelete(decoder); }
};
using AnimPtr = std::unique_ptr<WebPAnimDecoder, AnimDeleter>;

// WebPGetFeatures, through the library loaded when the first WebP input came.
VP8StatusCode get_features(const uint8_t* data, size_t size, WebPBitstreamFeatures* features) {
    return webp().WebPGetFeaturesInternal(data, size, features, WEBP_DECODER_ABI_VERSION);
}

const char* status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported feature";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "the file ends too soon";
        default:
            return "unknown error";
    }
}

bool read_whole_file(std::FILE* file, std::vector<uint8_t>& bytes, std::string& error) {
    const int64_t length = file_length(file);
    if (length < 0) {
        error = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    if (!check_buffered_size(kFormat, static_cast<uint64_t>(length), error)) return false;
    bytes.resize(static_cast<size_t>(length));
    if (!seek_to(file, 0) || !read_exact(file, bytes.data(), bytes.size())) {
        error = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<uint8_t> chunk_of(const WebPDemuxer* demux, const char* fourcc) {
    WebPChunkIterator iterator{};
    std::vector<uint8_t> bytes;
    if (webp().WebPDemuxGetChunk(demux, fourcc, 1, &iterator) != 0 &&
        iterator.chunk.bytes != nullptr)
        bytes.assign(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
    webp().WebPDemuxReleaseChunkIterator(&iterator);
    return bytes;
}

// Blue, green, red and alpha to the host's rows: the alpha into `alpha` when
// it is kept (the colours as they are), else laid over white.
void bgra_to_bgr(const uint8_t* source, uint32_t width, uint8_t* target, uint8_t* alpha) {
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* pixel = source + 4 * x;
        if (alpha != nullptr) {
            for (int c = 0; c < 3; ++c) target[3 * x + c] = pixel[c];
            alpha[x] = pixel[3];
        } else {
            for (int c = 0; c < 3; ++c) target[3 * x + c] = over_white(pixel[c], pixel[3]);
        }
    }
}

// Where row `i` of the read in progress puts its alpha, null when it is not kept.
uint8_t* alpha_row(AlphaRows alpha, uint32_t i) {
    return alpha.data != nullptr ? alpha.data + alpha.stride * i : nullptr;
}

// A still picture, decoded whole as its page is first read.
class WebpStill : public ImageSource {
public:
    WebpStill(ImageInfo info, std::shared_ptr<const std::vector<uint8_t>> file, bool alpha)
        : ImageSource(std::move(info)), file_(std::move(file)), alpha_(alpha) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        const auto width = static_cast<uint32_t>(info().header.biWidth);
        const uint32_t channels = alpha_ ? 4 : 3;
        const size_t stride = static_cast<size_t>(width) * channels;
        if (pixels_.empty()) {
            pixels_.resize(stride * static_cast<size_t>(info().header.biHeight));
            const uint8_t* done =
                alpha_ ? webp().WebPDecodeBGRAInto(file_->data(), file_->size(), pixels_.data(),
                                                   pixels_.size(), static_cast<int>(stride))
                       : webp().WebPDecodeBGRInto(file_->data(), file_->size(), pixels_.data(),
                                                  pixels_.size(), static_cast<int>(stride));
            if (done == nullptr) {
                WebPBitstreamFeatures features{};
                const VP8StatusCode status = get_features(file_->data(), file_->size(), &features);
                error = std::string("bad WebP file: ") + (status == VP8_STATUS_OK
                                                              ? "its picture cannot be decoded"
                                                              : status_text(status));
                return false;
            }
        }
        for (uint32_t i = 0; i < rowCount; ++i) {
            const uint8_t* source = pixels_.data() + stride * (next_row() + i);
            uint8_t* target = destination + rowStride * i;
            if (alpha_)
                bgra_to_bgr(source, width, target, alpha_row(alpha_rows(), i));
            else
                std::memcpy(target, source, stride);
        }
        if (next_row() + rowCount == static_cast<uint32_t>(info().header.biHeight)) pixels_ = {};
        return true;
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> file_;
    bool alpha_;
    std::vector<uint8_t> pixels_;
};

// An animation's canvas, shared by its pages and brought to a page's frame as
// that page is first read.
struct WebpAnimation {
    std::shared_ptr<const std::vector<uint8_t>> file;
    AnimPtr decoder;
    uint32_t framesDecoded = 0;
    const uint8_t* canvas = nullptr;  // blue, green, red, alpha; libwebp's

    bool bring_to(uint32_t frame, std::string& error) {
        if (framesDecoded == frame + 1) return true;
        if (framesDecoded > frame) {
            webp().WebPAnimDecoderReset(decoder.get());
            framesDecoded = 0;
        }
        while (framesDecoded <= frame) {
            uint8_t* pixels = nullptr;
            int timestamp = 0;
            if (webp().WebPAnimDecoderHasMoreFrames(decoder.get()) == 0 ||
                webp().WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp) == 0 ||
                pixels == nullptr) {
                error = "bad WebP file: frame " + std::to_string(framesDecoded + 1) +
                        " cannot be decoded";
                return false;
            }
            canvas = pixels;
            ++framesDecoded;
        }
        return true;
    }
};

class WebpFrame : public ImageSource {
public:
    WebpFrame(ImageInfo info, std::shared_ptr<WebpAnimation> animation, uint32_t frame)
        : ImageSource(std::move(info)), animation_(std::move(animation)), frame_(frame) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!animation_->bring_to(frame_, error)) return false;
        const auto width = static_cast<uint32_t>(info().header.biWidth);
        for (uint32_t i = 0; i < rowCount; ++i)
            bgra_to_bgr(animation_->canvas + size_t{4} * width * (next_row() + i), width,
                        destination + rowStride * i, alpha_row(alpha_rows(), i));
        return true;
    }

private:
    std::shared_ptr<WebpAnimation> animation_;
    uint32_t frame_;
};

// The pixels an animation decodes to: each frame, and the canvas for each page.
uint64_t animation_work(const WebPDemuxer* demux, uint32_t width, uint32_t height,
                        uint32_t frames) {
    uint64_t work = uint64_t{width} * height * 4 * frames;
    WebPIterator iterator{};
    if (webp().WebPDemuxGetFrame(demux, 1, &iterator) != 0) {
        do {
            work +=
                uint64_t(std::max(iterator.width, 0)) * uint64_t(std::max(iterator.height, 0)) * 4;
        } while (webp().WebPDemuxNextFrame(&iterator) != 0);
    }
    webp().WebPDemuxReleaseIterator(&iterator);
    return work;
}

// Alpha is kept where ReadOptions keep it, and for a turned picture where it
// fits beside the picture held whole and the `heldBeside` bytes of the file and
// its decoding; else it is laid on white, as a PNG's is.
bool keeps_alpha(const ReadOptions& options, const PageFinish& finish, uint32_t width,
                 uint32_t height, uint64_t heldBeside) {
    return options.keepAlpha &&
           turn_keeps_alpha(width, height, 24, finish.orientation, false, heldBeside);
}

Pages animation_pages(const std::shared_ptr<const std::vector<uint8_t>>& file,
                      const WebPDemuxer* demux, const ReadOptions& options,
                      const PageFinish& finish, std::string& error) {
    const uint32_t width = webp().WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = webp().WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    const uint32_t frames = webp().WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
    if (!check_image_size(kFormat, width, height, 24, error)) return {};
    if (frames == 0) {
        error = "WebP animation without a frame";
        return {};
    }
    if (frames > kMaxWebpFrames) {
        error = "WebP animation of more than " + std::to_string(kMaxWebpFrames) + " frames";
        return {};
    }
    // The file, libwebp's canvas and the canvas before the frame, and a
    // lossless frame decoded whole (as 32-bit pixels) before it is blended.
    const uint64_t decoding = file->size() + uint64_t{width} * height * 12;
    if (!check_buffered_size(kFormat, decoding, error)) return {};
    const uint32_t pageCount = options.firstFrame ? 1 : frames;
    const uint64_t work = animation_work(demux, width, height, pageCount);
    const DecodeBudget budget(static_cast<int64_t>(file->size()), kWebpBytesPerByte);
    if (!budget.covers(work)) {
        error = budget.failure(kFormat, width, height, work);
        return {};
    }
    WebPAnimDecoderOptions decoderOptions{};
    if (webp().WebPAnimDecoderOptionsInitInternal(&decoderOptions, WEBP_DEMUX_ABI_VERSION) == 0) {
        error = "the WebP library is not the one the reader was built with";
        return {};
    }
    decoderOptions.color_mode = MODE_BGRA;
    decoderOptions.use_threads = 0;
    auto animation = std::make_shared<WebpAnimation>();
    animation->file = file;
    const WebPData data{file->data(), file->size()};
    animation->decoder.reset(
        webp().WebPAnimDecoderNewInternal(&data, &decoderOptions, WEBP_DEMUX_ABI_VERSION));
    if (!animation->decoder) {
        error = "bad WebP file: its animation cannot be decoded";
        return {};
    }
    // The canvas always has alpha; a frame opaque everywhere loses it later.
    const bool keepAlpha = keeps_alpha(options, finish, width, height, decoding);
    Pages pages;
    for (uint32_t frame = 0; frame < pageCount; ++frame) {
        ImageInfo info = make_image_info(kFormat, width, height, 24, {}, 0, 0);
        info.alpha = keepAlpha;
        auto page = std::make_unique<WebpFrame>(std::move(info), animation, frame);
        std::unique_ptr<ImageSource> finished =
            finish_page(std::move(page), finish, options, error);
        if (!finished) return {};
        pages.push_back(std::move(finished));
    }
    return pages;
}

}  // namespace

Pages open_webp(FilePtr input, const ReadOptions& options, std::string& error) {
    if (webp_calls(error) == nullptr) return {};
    auto file = std::make_shared<std::vector<uint8_t>>();
    if (!read_whole_file(input.get(), *file, error)) return {};
    input.reset();
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = get_features(file->data(), file->size(), &features);
    if (status != VP8_STATUS_OK) {
        error = std::string(status == VP8_STATUS_NOT_ENOUGH_DATA ? "truncated WebP: "
                                                                 : "bad WebP file: ") +
                status_text(status);
        return {};
    }
    // The demuxer checks that the chunks hold together and end with the file.
    const WebPData data{file->data(), file->size()};
    DemuxPtr demux(webp().WebPDemuxInternal(&data, 0, nullptr, WEBP_DEMUX_ABI_VERSION));
    if (!demux) {
        error = "bad WebP file: its chunks are cut short or do not fit the file";
        return {};
    }
    PageFinish finish;
    finish.profile = chunk_of(demux.get(), "ICCP");
    finish.layout = SampleLayout::Bgr;
    const std::vector<uint8_t> exif = chunk_of(demux.get(), "EXIF");
    finish.orientation = exif.empty() ? 0 : exif_orientation(exif.data(), exif.size());
    finish.orientationTag = "EXIF";
    if (features.has_animation != 0)
        return animation_pages(file, demux.get(), options, finish, error);

    const auto width = static_cast<uint32_t>(std::max(features.width, 0));
    const auto height = static_cast<uint32_t>(std::max(features.height, 0));
    if (!check_image_size(kFormat, width, height, 24, error)) return {};
    const bool alpha = features.has_alpha != 0;
    const uint64_t decoded = uint64_t{width} * height * (alpha ? 4 : 3);
    ImageInfo info = make_image_info(kFormat, width, height, 24, {}, 0, 0);
    // The file, its decoded picture and, to be turned, the picture once more;
    // libwebp decodes lossless data whole too, as 32-bit pixels.
    const uint64_t lossless = features.format == 2 ? uint64_t{width} * height * 4 : 0;
    const uint64_t decoding = file->size() + decoded + lossless;
    info.alpha = alpha && keeps_alpha(options, finish, width, height, decoding);
    const uint64_t held = orientation_buffer_bytes(info, finish.orientation);
    if (!check_buffered_size(kFormat, decoding + (held <= kMaxBufferedBytes ? held : 0), error))
        return {};
    const DecodeBudget budget(static_cast<int64_t>(file->size()), kWebpBytesPerByte);
    if (!budget.covers(decoded)) {
        error = budget.failure(kFormat, width, height, decoded);
        return {};
    }
    demux.reset();
    auto page = std::make_unique<WebpStill>(std::move(info), file, alpha);
    return one_page(finish_page(std::move(page), finish, options, error));
}

}  // namespace reader
