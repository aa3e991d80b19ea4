// The vr8pdf command's image readers on arbitrary files: every page they accept
// must read to its end, or fail with a message, without reading out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readers/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/vr8pdf-fuzz-image-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);

    std::string error;
    auto pages = reader::open_image_pages(path, error);
    if (pages.empty() && error.empty()) __builtin_trap();  // a refusal always says why
    for (auto& page : pages) {
        const BITMAPINFOHEADER& header = page->info().header;
        const uint32_t stride = reader::bitmap_row_size(header.biWidth, header.biBitCount);
        // Keep the fuzzer's memory bounded: huge images are only started.
        const uint64_t budget = 64ull << 20;
        std::vector<uint8_t> block(static_cast<size_t>(stride) * 16);
        uint64_t read = 0;
        while (page->rows_left() > 0 && read < budget) {
            const uint32_t count = page->rows_left() < 16 ? page->rows_left() : 16;
            if (!reader::read_block(*page, block.data(), count, stride, error)) break;
            read += static_cast<uint64_t>(count) * stride;
        }
    }
    return 0;
}
