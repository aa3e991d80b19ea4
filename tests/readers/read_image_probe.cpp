// Reads every page of one image file as the vr8pdf command does, in blocks of
// host rows, and says how it went: "ok", or the error. Exit 0 when every page
// read, 1 otherwise.
//
//     read_image_probe FILE
//     read_image_probe --peak FILE    the same in a child, then "peak KiB" of it
//
// With --peak the reading runs in a child of this small, fresh process, so that
// getrusage's figure for the children is the reading's own peak memory and owes
// nothing to whatever process started the probe.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readers/image_reader.h"

namespace {

int read_every_page(const char* path) {
    std::string error;
    auto pages = reader::open_image_pages(path, error);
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

int measure_peak(const char* path) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        const int status = read_every_page(path);
        std::fflush(stdout);
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 2;
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("peak %ld KiB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return measure_peak(argv[2]);
    if (argc != 2) {
        std::fputs("usage: read_image_probe [--peak] FILE\n", stderr);
        return 2;
    }
    return read_every_page(argv[1]);
}
