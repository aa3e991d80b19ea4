// check_jpeg on arbitrary bytes, held in a buffer of exactly their size so
// that any read past the end is caught (libjpeg decodes them there). What it
// takes must hold together: data that ends in the end marker within the
// input, and a header that libjpeg reads to the same frame. The same bytes as a colour profile's
// header: a size within them, a known colour space.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "encode/color_profile.h"
#include "encode/jpeg_check.h"

namespace {

struct Recovery {
    jpeg_error_mgr manager;
    std::jmp_buf point;
};

void leave(j_common_ptr common) {
    std::longjmp(reinterpret_cast<Recovery*>(common->err)->point, 1);
}
void quiet(j_common_ptr, int) {}

// libjpeg's reading of the header, or false when it refuses it.
bool libjpeg_frame(const uint8_t* data, size_t size, JpegFrame* frame) {
    jpeg_decompress_struct decompressor{};
    Recovery recovery{};
    decompressor.err = jpeg_std_error(&recovery.manager);
    recovery.manager.error_exit = leave;
    recovery.manager.emit_message = quiet;
    jpeg_create_decompress(&decompressor);
    if (setjmp(recovery.point) != 0) {
        jpeg_destroy_decompress(&decompressor);
        return false;
    }
    jpeg_mem_src(&decompressor, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decompressor, TRUE);
    frame->width = decompressor.image_width;
    frame->height = decompressor.image_height;
    frame->components = static_cast<uint32_t>(decompressor.num_components);
    frame->progressive = decompressor.progressive_mode != 0;
    jpeg_destroy_decompress(&decompressor);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    const ProfileHeader profile = read_profile_header(exact.data(), exact.size());
    if (profile.components != 0 &&
        (profile.size > size || profile.size < 132 ||
         (profile.components != 1 && profile.components != 3 && profile.components != 4)))
        __builtin_trap();
    JpegFrame frame{};
    if (check_jpeg(exact.data(), exact.size(), &frame) != JpegVerdict::Carried) return 0;
    if (frame.length < 4 || frame.length > size || exact[frame.length - 2] != 0xFF ||
        exact[frame.length - 1] != 0xD9)
        __builtin_trap();
    if ((frame.components != 1 && frame.components != 3 && frame.components != 4) ||
        frame.width == 0 || frame.height == 0)
        __builtin_trap();
    JpegFrame read{};
    if (!libjpeg_frame(exact.data(), frame.length, &read)) __builtin_trap();
    if (read.width != frame.width || read.height != frame.height ||
        read.components != frame.components || read.progressive != frame.progressive)
        __builtin_trap();
    return 0;
}
