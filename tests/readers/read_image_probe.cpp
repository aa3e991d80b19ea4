// Reads every page of one image file as the vr8pdf command does, in blocks of
// host rows, and says how it went: a child whose peak memory the reader tests
// measure. Exit 0 when every page read, 1 otherwise, with the error on stdout.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "readers/image_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: read_image_probe FILE\n", stderr);
        return 2;
    }
    std::string error;
    auto pages = reader::open_image_pages(argv[1], error);
    if (pages.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    for (auto& page : pages) {
        const BITMAPINFOHEADER& header = page->info().header;
        const uint32_t stride = reader::bitmap_row_size(header.biWidth, header.biBitCount);
        const uint32_t blockRows = std::max<uint32_t>(1, (4u << 20) / stride);
        std::vector<uint8_t> block(static_cast<size_t>(blockRows) * stride);
        while (page->rows_left() > 0) {
            const uint32_t count = std::min(blockRows, page->rows_left());
            if (!reader::read_block(*page, block.data(), count, stride, error)) {
                std::printf("%s\n", error.c_str());
                return 1;
            }
        }
    }
    std::printf("ok\n");
    return 0;
}
