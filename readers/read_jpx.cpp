// JPEG 2000 through OpenJPEG: gray and RGB pictures of 1 to 16 bits (scaled to
// 8), signed or not, become 8-bit gray or 24-bit rows. The file is read whole
// into memory (no larger than the file), its header read by OpenJPEG and the
// picture's samples bounded before OpenJPEG decodes it, on the first read of
// rows: at most the buffered
// limit, and no more than its file's bytes can code (a decoding bomb of a few
// bytes would cost gigabytes). A file of 8-bit unsigned gray or RGB samples,
// none subsampled, is one the plug-in can carry as it is (ImageInfo::codedJpx).
#include "readers/read_jpx.h"

#include <openjpeg.h>

#include <cstring>
#include <memory>
#include <new>

#include "readers/deferred_libraries.h"
#include "readers/finished_page.h"

namespace reader {
namespace {

constexpr const char* kFormat = "JPEG 2000";
// Samples a byte of JPEG 2000 may decode to: far above real files (a photo at
// 1:20 is 20), below what a picture of empty code blocks claims.
constexpr uint64_t kSamplesPerByte = 2000;
constexpr uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                       0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

struct Memory {
    const std::vector<uint8_t>* bytes;
    size_t at;
};

OPJ_SIZE_T read_memory(void* buffer, OPJ_SIZE_T count, void* user) {
    Memory& memory = *static_cast<Memory*>(user);
    const size_t left = memory.bytes->size() - memory.at;
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    const size_t taken = count < left ? count : left;
    std::memcpy(buffer, memory.bytes->data() + memory.at, taken);
    memory.at += taken;
    return taken;
}

OPJ_OFF_T skip_memory(OPJ_OFF_T count, void* user) {
    Memory& memory = *static_cast<Memory*>(user);
    if (count < 0) return -1;
    const size_t left = memory.bytes->size() - memory.at;
    const size_t taken = static_cast<uint64_t>(count) < left ? static_cast<size_t>(count) : left;
    memory.at += taken;
    return static_cast<OPJ_OFF_T>(taken);
}

OPJ_BOOL seek_memory(OPJ_OFF_T to, void* user) {
    Memory& memory = *static_cast<Memory*>(user);
    if (to < 0 || static_cast<uint64_t>(to) > memory.bytes->size()) return OPJ_FALSE;
    memory.at = static_cast<size_t>(to);
    return OPJ_TRUE;
}

// OpenJPEG's first error, for the reason of a refusal.
void keep_error(const char* message, void* user) {
    std::string& kept = *static_cast<std::string*>(user);
    if (!kept.empty()) return;
    kept = message;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) kept.pop_back();
}
void ignore(const char*, void*) {}

struct ImageDeleter {
    void operator()(opj_image_t* image) const { openjpeg().opj_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;
struct CodecDeleter {
    void operator()(opj_codec_t* codec) const { openjpeg().opj_destroy_codec(codec); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* stream) const { openjpeg().opj_stream_destroy(stream); }
};

// Components that make a picture: one gray or three colours, of the image's
// full size, 1 to 16 bits each.
bool components_fit(const opj_image_t& image, std::string& error) {
    if (image.numcomps != 1 && image.numcomps != 3) {
        error = "JPEG 2000 image with " + std::to_string(image.numcomps) +
                " components is not supported";
        return false;
    }
    for (uint32_t c = 0; c < image.numcomps; ++c) {
        const opj_image_comp_t& component = image.comps[c];
        if (component.dx != 1 || component.dy != 1) {
            error = "JPEG 2000 image with subsampled components is not supported";
            return false;
        }
        if (component.prec < 1 || component.prec > 16) {
            error = "JPEG 2000 image of " + std::to_string(component.prec) +
                    "-bit samples is not supported";
            return false;
        }
    }
    if (image.color_space == OPJ_CLRSPC_SYCC || image.color_space == OPJ_CLRSPC_EYCC ||
        image.color_space == OPJ_CLRSPC_CMYK) {
        error = "JPEG 2000 image in a YCC or CMYK colour space is not supported";
        return false;
    }
    return true;
}

// The decoder with the file's bytes, its header read: the samples are decoded
// on the first read, so that a page that carries the file never decodes it here.
struct Decoder {
    std::vector<uint8_t> bytes;
    Memory memory{nullptr, 0};
    std::unique_ptr<opj_stream_t, StreamDeleter> stream;
    std::unique_ptr<opj_codec_t, CodecDeleter> codec;
    std::string complaint;
    ImagePtr image;
};

class JpxSource : public ImageSource {
public:
    JpxSource(ImageInfo info, std::unique_ptr<Decoder> decoder)
        : ImageSource(std::move(info)), decoder_(std::move(decoder)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!decoded_ && !decode(error)) return false;
        const opj_image_t& image = *decoder_->image;
        const uint32_t width = image.comps[0].w;
        for (uint32_t i = 0; i < rowCount; ++i) {
            uint8_t* row = destination + rowStride * static_cast<std::ptrdiff_t>(i);
            const size_t first = static_cast<size_t>(next_row() + i) * width;
            if (image.numcomps == 1) {
                for (uint32_t x = 0; x < width; ++x) row[x] = sample(image.comps[0], first + x);
            } else {
                // The host's rows are blue, green, red.
                for (uint32_t x = 0; x < width; ++x)
                    for (uint32_t c = 0; c < 3; ++c)
                        row[3 * x + 2 - c] = sample(image.comps[c], first + x);
            }
        }
        return true;
    }

private:
    bool decode(std::string& error) {
        Decoder& d = *decoder_;
        opj_image_t& image = *d.image;
        if (!openjpeg().opj_decode(d.codec.get(), d.stream.get(), &image) ||
            !openjpeg().opj_end_decompress(d.codec.get(), d.stream.get())) {
            error = "damaged JPEG 2000 data" + (d.complaint.empty() ? "" : ": " + d.complaint);
            return false;
        }
        for (uint32_t c = 0; c < image.numcomps; ++c) {
            if (image.comps[c].data == nullptr || image.comps[c].w != image.x1 - image.x0 ||
                image.comps[c].h != image.y1 - image.y0) {
                error = "damaged JPEG 2000 data: a component is missing";
                return false;
            }
        }
        // The file's bytes are no longer needed.
        d.stream.reset();
        d.codec.reset();
        std::vector<uint8_t>().swap(d.bytes);
        decoded_ = true;
        return true;
    }

    static uint8_t sample(const opj_image_comp_t& component, size_t at) {
        int64_t value = component.data[at];
        if (component.sgnd) value += int64_t{1} << (component.prec - 1);
        const int64_t top = (int64_t{1} << component.prec) - 1;
        if (value < 0) value = 0;
        if (value > top) value = top;
        if (component.prec == 8) return static_cast<uint8_t>(value);
        return scale_to_8(static_cast<uint32_t>(value), static_cast<uint32_t>(top));
    }

    std::unique_ptr<Decoder> decoder_;
    bool decoded_ = false;
};

bool read_whole_file(std::FILE* file, std::vector<uint8_t>& bytes, std::string& error) {
    const int64_t length = file_length(file);
    if (length <= 0 || static_cast<uint64_t>(length) > kMaxImageBytes) {
        error = length <= 0 ? "cannot tell the JPEG 2000 file's length"
                            : "JPEG 2000 file larger than 2 GiB";
        return false;
    }
    try {
        bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        error = "out of memory for the JPEG 2000 file";
        return false;
    }
    if (!seek_to(file, 0) || !read_exact(file, bytes.data(), bytes.size())) {
        error = "truncated JPEG 2000 file";
        return false;
    }
    return true;
}

// Whether the plug-in may carry the file's data as it is.
bool carriable(const opj_image_t& image) {
    for (uint32_t c = 0; c < image.numcomps; ++c)
        if (image.comps[c].prec != 8 || image.comps[c].sgnd != 0) return false;
    return image.x0 == 0 && image.y0 == 0;
}

}  // namespace

Pages open_jpx(FilePtr file, const ReadOptions& options, std::string& error) {
    if (openjpeg_calls(error) == nullptr) return {};
    auto decoder = std::make_unique<Decoder>();
    Decoder& d = *decoder;
    if (!read_whole_file(file.get(), d.bytes, error)) return {};
    const bool jp2 = d.bytes.size() >= sizeof kJp2Signature &&
                     std::memcmp(d.bytes.data(), kJp2Signature, sizeof kJp2Signature) == 0;
    d.memory = {&d.bytes, 0};
    d.stream.reset(openjpeg().opj_stream_create(64 * 1024, OPJ_TRUE));
    d.codec.reset(openjpeg().opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!d.stream || !d.codec) {
        error = "out of memory for the JPEG 2000 decoder";
        return {};
    }
    openjpeg().opj_stream_set_user_data(d.stream.get(), &d.memory, nullptr);
    openjpeg().opj_stream_set_user_data_length(d.stream.get(), d.bytes.size());
    openjpeg().opj_stream_set_read_function(d.stream.get(), read_memory);
    openjpeg().opj_stream_set_skip_function(d.stream.get(), skip_memory);
    openjpeg().opj_stream_set_seek_function(d.stream.get(), seek_memory);
    openjpeg().opj_set_error_handler(d.codec.get(), keep_error, &d.complaint);
    openjpeg().opj_set_warning_handler(d.codec.get(), ignore, nullptr);
    openjpeg().opj_set_info_handler(d.codec.get(), ignore, nullptr);
    opj_dparameters_t parameters;
    openjpeg().opj_set_default_decoder_parameters(&parameters);
    opj_image_t* header = nullptr;
    if (!openjpeg().opj_setup_decoder(d.codec.get(), &parameters) ||
        !openjpeg().opj_decoder_set_strict_mode(d.codec.get(), OPJ_TRUE) ||
        !openjpeg().opj_read_header(d.stream.get(), d.codec.get(), &header) || header == nullptr) {
        if (header != nullptr) openjpeg().opj_image_destroy(header);
        error = "damaged JPEG 2000 header" + (d.complaint.empty() ? "" : ": " + d.complaint);
        return {};
    }
    d.image.reset(header);
    const opj_image_t& image = *d.image;
    if (!components_fit(image, error)) return {};
    const uint32_t width = image.x1 - image.x0;
    const uint32_t height = image.y1 - image.y0;
    const uint16_t bits = image.numcomps == 1 ? 8 : 24;
    if (!check_image_size(kFormat, width, height, bits, error)) return {};
    // OpenJPEG holds every sample as 32 bits, while it decodes and after.
    const uint64_t samples = uint64_t{width} * height * image.numcomps;
    const DecodeBudget budget(static_cast<int64_t>(d.bytes.size()), kSamplesPerByte);
    if (!budget.covers(samples)) {
        error = budget.failure(kFormat, width, height, samples);
        return {};
    }
    if (!check_buffered_size(kFormat, samples * 4, error)) return {};
    const bool gray = image.numcomps == 1;
    ImageInfo info = make_image_info(kFormat, width, height, bits,
                                     gray ? gray_palette() : std::vector<RGBQUAD>{}, 0, 0);
    PageFinish finish;
    finish.layout = gray ? SampleLayout::Gray : SampleLayout::Bgr;
    if (image.icc_profile_buf != nullptr && image.icc_profile_len > 0)
        finish.profile.assign(image.icc_profile_buf, image.icc_profile_buf + image.icc_profile_len);
    // Rows converted through the file's profile are no longer its data's samples.
    const bool converted =
        !finish.profile.empty() && options.convertColors && !options.keepProfiles;
    info.codedJpx = carriable(image) && !converted;
    std::unique_ptr<ImageSource> page =
        std::make_unique<JpxSource>(std::move(info), std::move(decoder));
    return one_page(finish_page(std::move(page), finish, options, error));
}

}  // namespace reader
