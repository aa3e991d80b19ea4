// check_jpx on arbitrary bytes, held in a buffer of exactly their size so that
// any read past the end is caught (OpenJPEG decodes them there). What it takes
// must hold together: a frame of the structure's own reading, 1 or 3 components,
// a carried length within the input, a codestream that ends in its end marker.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/jpx_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    JpxFrame structure{};
    const JpxVerdict walked = read_jpx_structure(exact.data(), exact.size(), &structure);
    JpxFrame frame{};
    const JpxVerdict verdict = check_jpx(exact.data(), exact.size(), &frame);
    if (verdict == JpxVerdict::Carried && walked != JpxVerdict::Carried) __builtin_trap();
    if (verdict != JpxVerdict::Carried) return 0;
    if (frame.length == 0 || frame.length > size || frame.width != structure.width ||
        frame.height != structure.height || frame.components != structure.components)
        __builtin_trap();
    if (frame.components != 1 && frame.components != 3) __builtin_trap();
    if (!frame.jp2 && (exact[frame.length - 2] != 0xFF || exact[frame.length - 1] != 0xD9))
        __builtin_trap();
    if (uint64_t{frame.width} * frame.height * frame.components > kMaxJpxSamples) __builtin_trap();
    return 0;
}
