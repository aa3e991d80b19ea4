/*
 * Encodes raw samples to a JPEG in memory and decodes one back, a scanline at a time, through
 * libjpeg's fixed order of calls. Both directions use the library's standard error handler, which
 * ends the process on a fatal error, so the callers get no failure result to check.
 */
#include "libjpeg_data.h"

#include <cstdlib>

namespace testing_support {

std::string libjpeg_data(int32_t width, int32_t height, int components, J_COLOR_SPACE space,
                         const std::vector<uint8_t>& samples,
                         const std::function<void(jpeg_compress_struct&)>& setup) {
    jpeg_compress_struct compressor{};
    jpeg_error_mgr errors{};
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size zero libjpeg allocates the memory itself and leaves it to the
    // caller, so the bytes outlive the compressor and are freed by hand below.
    jpeg_mem_dest(&compressor, &buffer, &size);
    compressor.image_width = static_cast<JDIMENSION>(width);
    compressor.image_height = static_cast<JDIMENSION>(height);
    compressor.input_components = components;
    compressor.in_color_space = space;
    // The defaults depend on the input colour space, so that is set first; setup runs afterwards,
    // or its changes would be overwritten.
    jpeg_set_defaults(&compressor);
    if (setup) setup(compressor);
    jpeg_start_compress(&compressor, TRUE);
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(components);
    while (compressor.next_scanline < compressor.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + compressor.next_scanline * stride);
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    std::string bytes(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

std::vector<uint8_t> libjpeg_samples(const std::string& jpeg, J_COLOR_SPACE space,
                                     bool* adobeMarker) {
    jpeg_decompress_struct decompressor{};
    jpeg_error_mgr errors{};
    decompressor.err = jpeg_std_error(&errors);
    errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&decompressor);
    jpeg_mem_src(&decompressor, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&decompressor, TRUE);
    // Reading the header picks a default output space, so the choice is made after it and before
    // decompression starts.
    decompressor.out_color_space = space;
    jpeg_start_decompress(&decompressor);
    if (adobeMarker != nullptr) *adobeMarker = decompressor.saw_Adobe_marker != 0;
    const size_t stride = static_cast<size_t>(decompressor.output_width) *
                          static_cast<size_t>(decompressor.output_components);
    std::vector<uint8_t> samples(stride * decompressor.output_height);
    while (decompressor.output_scanline < decompressor.output_height) {
        JSAMPROW row = samples.data() + decompressor.output_scanline * stride;
        jpeg_read_scanlines(&decompressor, &row, 1);
    }
    jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);
    return samples;
}

}  // namespace testing_support
