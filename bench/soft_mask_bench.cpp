// What a page's soft mask holds in memory until its image stream is done: a
// 48-MP (8000 x 6000) photo exported through the plug-in with "ALPHA_ROWS",
// its alpha that of a cut-out photo (opaque inside a soft-edged shape,
// transparent outside) and of noise, beside the same page without alpha. Each
// export runs in a process of its own; the figures are its coded mask (the
// bytes held) and the growth of its peak resident memory.
//
//   soft_mask_bench [WIDTH HEIGHT]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

enum class Alpha { None, Photo, Noise };

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A cut-out: an ellipse, opaque inside, with a soft edge 40 pixels wide.
uint8_t photo_alpha(int x, int y, int width, int height) {
    const double dx = (x - width / 2.0) / (width * 0.4), dy = (y - height / 2.0) / (height * 0.4);
    const double edge = (std::sqrt(dx * dx + dy * dy) - 1.0) * width * 0.4 / 40.0;
    if (edge <= 0) return 255;
    if (edge >= 1) return 0;
    return static_cast<uint8_t>(255 * (1 - edge));
}

// The /Length of the mask's stream, read from the file's end.
unsigned long mask_length(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    std::string text;
    char buffer[1 << 16];
    // Read after the memory was measured.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    std::fclose(file);
    // The mask is the stream after the image's; its dictionary is the last
    // one naming /DeviceGray before the end.
    const size_t at = text.rfind("/ColorSpace /DeviceGray\r/BitsPerComponent ");
    if (at == std::string::npos) return 0;
    const size_t length = text.find("/Length ", at);
    return length == std::string::npos ? 0 : std::strtoul(text.c_str() + length + 8, nullptr, 10);
}

// One export; prints the PDF's size and the peak memory's growth.
int run(const char* plugin, Alpha alpha, int width, int height) {
    host::Plugin p(plugin);
    if (!p.loaded()) {
        std::fprintf(stderr, "%s\n", p.error().c_str());
        return 1;
    }
    const std::string path = "/tmp/soft_mask_bench_" + std::to_string(getpid()) + ".pdf";
    std::remove(path.c_str());
    host::BitmapInfo bitmap(width, height, 24);
    host::Options options;
    if (alpha != Alpha::None) options.flag("ALPHA_ROWS", 1);
    const uint32_t stride = host::row_size(width, 24), alphaStride = host::row_size(width, 8);
    constexpr int kBlock = 64;
    std::vector<uint8_t> rows(static_cast<size_t>(stride) * kBlock),
        alphaRows(static_cast<size_t>(alphaStride) * kBlock);
    std::mt19937 random(7);
    const long before = peak_kib();
    void* session = p.begin_write(path.c_str(), host::posix_io(), path.c_str(), bitmap.get(),
                                  options.list(), 0);
    if (session == nullptr) return 1;
    ProgressRecord progress{};
    progress.step = INT32_MAX;
    for (int top = 0; top < height; top += kBlock) {
        const int count = std::min(kBlock, height - top);
        for (int i = 0; i < count; ++i) {
            const int y = top + i;
            uint8_t* row = rows.data() + static_cast<size_t>(count - 1 - i) * stride;
            uint8_t* a = alphaRows.data() + static_cast<size_t>(count - 1 - i) * alphaStride;
            for (int x = 0; x < width; ++x) {
                row[3 * x] = static_cast<uint8_t>(x + y);
                row[3 * x + 1] = static_cast<uint8_t>(x / 8);
                row[3 * x + 2] = static_cast<uint8_t>(y / 8);
                a[x] = alpha == Alpha::Photo ? photo_alpha(x, y, width, height)
                                             : static_cast<uint8_t>(random());
            }
        }
        p.write_block(session, count, static_cast<int32_t>(stride), rows.data(), &progress);
        if (alpha != Alpha::None)
            p.write_block(session, count, static_cast<int32_t>(alphaStride), alphaRows.data(),
                          &progress);
    }
    ExportResult result{};
    const int32_t ended = p.end_write(session, &result);
    const long after = peak_kib();
    std::printf("%-6s  %10u bytes of PDF  %10lu bytes of coded mask held  peak memory +%ld KiB%s\n",
                alpha == Alpha::None    ? "none"
                : alpha == Alpha::Photo ? "photo"
                                        : "noise",
                result.fileLength, mask_length(path), after - before,
                ended == VRXDL_DONE ? "" : "  (failed)");
    std::fflush(stdout);
    std::remove(path.c_str());
    return ended == VRXDL_DONE ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int width = argc > 2 ? std::atoi(argv[1]) : 8000;
    const int height = argc > 2 ? std::atoi(argv[2]) : 6000;
    std::printf("%d x %d pixels, DCT colour, Flate mask\n", width, height);
    int failed = 0;
    for (const Alpha alpha : {Alpha::None, Alpha::Photo, Alpha::Noise}) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) _exit(run(VR8PDF_PLUGIN_FILE, alpha, width, height));
        int status = 0;
        waitpid(child, &status, 0);
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return failed == 0 ? 0 : 1;
}
