// What the walk of carried CCITT fax codes costs on its own: the time of one
// walk of a TIFF's single fax strip (the median and the fastest of RUNS walks
// in this process), with the verdict it gives.
//
//     ccitt_check_bench FILE.tif [RUNS]
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encode/ccitt_check.h"

namespace {

struct Strip {
    std::vector<uint8_t> bytes;
    CcittLayout layout{};
};

bool read_strip(const char* path, Strip& strip) {
    TIFF* tiff = TIFFOpen(path, "r");
    if (tiff == nullptr) return false;
    uint32_t width = 0, height = 0, options = 0;
    uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFGetField(tiff, TIFFTAG_GROUP3OPTIONS, &options);
    const bool ok =
        (compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4) &&
        TIFFNumberOfStrips(tiff) == 1;
    if (ok) {
        const tmsize_t size = TIFFRawStripSize(tiff, 0);
        strip.bytes.resize(static_cast<size_t>(size));
        TIFFReadRawStrip(tiff, 0, strip.bytes.data(), size);
        strip.layout.k = compression == COMPRESSION_CCITTFAX4    ? -1
                         : (options & GROUP3OPT_2DENCODING) != 0 ? 1
                                                                 : 0;
        strip.layout.byteAlign = (options & GROUP3OPT_FILLBITS) != 0;
        strip.layout.columns = width;
        strip.layout.rows = height;
    }
    TIFFClose(tiff);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ccitt_check_bench FILE.tif [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    Strip strip;
    if (!read_strip(argv[1], strip)) {
        std::fprintf(stderr, "ccitt_check_bench: %s holds no single CCITT strip\n", argv[1]);
        return 1;
    }
    std::vector<double> times;
    CcittWalk walk{};
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        walk = walk_ccitt_data(strip.bytes.data(), static_cast<uint32_t>(strip.bytes.size()),
                               strip.layout);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%u x %u, %zu bytes: fault %d at row %u; walk ms: median %.3f, fastest %.3f\n",
                strip.layout.columns, strip.layout.rows, strip.bytes.size(),
                static_cast<int>(walk.fault), walk.row, times[times.size() / 2], times.front());
    return 0;
}
