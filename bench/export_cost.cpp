// Measures one export in its own process: wall and CPU time and peak resident
// memory, for comparing configurations side by side (see bench/compare.sh).
//
//   export_cost PLUGIN MODE OUTPUT
//   MODE: flate | flate128 | append100 | single
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "host/host.h"

namespace {

// A photo-like 24-bit image: smooth gradients with a little noise.
std::vector<uint8_t> photo_rows(int32_t width, int32_t height) {
    const uint32_t rowSize = host::row_size(width, 24);
    std::vector<uint8_t> rows(static_cast<size_t>(rowSize) * height);
    std::mt19937 random(1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = rows.data() + static_cast<size_t>(y) * rowSize + 3 * x;
            const unsigned noise = random() % 8;
            p[0] = static_cast<uint8_t>((x * 255 / width + noise) & 0xFF);
            p[1] = static_cast<uint8_t>((y * 255 / height + noise) & 0xFF);
            p[2] = static_cast<uint8_t>(((x + y) * 127 / (width + height) + noise) & 0xFF);
        }
    return rows;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool export_once(const host::Plugin& plugin, const std::string& path, int32_t width,
                 int32_t height, const host::Options& options, const std::vector<uint8_t>& rows) {
    host::BitmapInfo bitmap(width, height, 24);
    host::ExportRequest request;
    request.path = path;
    request.bitmap = &bitmap;
    request.rows = &rows;
    request.options = &options;
    request.blockRows = 64;
    return host::run_export(plugin, request).endResult == VRXDL_DONE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: export_cost PLUGIN flate|flate128|append100|single OUTPUT\n");
        return 2;
    }
    const host::Plugin plugin(argv[1]);
    if (!plugin.loaded()) {
        std::fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }
    const std::string mode = argv[2], output = argv[3];
    host::Options options;
    options.text("PDF_COMPRESS", "FLATE");
    if (mode == "flate128") options.text("ENCRYPT_128", "owner");
    const bool small = mode == "append100" || mode == "single";
    const int32_t width = small ? 200 : 4000, height = small ? 150 : 3000;
    const std::vector<uint8_t> rows = photo_rows(width, height);
    unlink(output.c_str());
    if (mode == "append100") {
        for (int page = 0; page < 99; ++page)
            if (!export_once(plugin, output, width, height, options, rows)) return 1;
    }
    const double cpuStart = cpu_seconds();
    const auto wallStart = std::chrono::steady_clock::now();
    if (!export_once(plugin, output, width, height, options, rows)) return 1;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = cpu_seconds() - cpuStart;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s wall_ms=%.2f cpu_ms=%.2f peak_rss_kb=%ld\n", mode.c_str(), wall * 1000,
                cpu * 1000, usage.ru_maxrss);
    return 0;
}
