// What the check of carried JPEG data costs, beside what libjpeg's other ways
// of reading every coefficient would cost: the time of one check (the best of
// several runs) and the growth of the peak resident memory, each way in a
// process of its own. Photos of 12 and 48 million pixels, coded by libjpeg:
// baseline 4:2:0, baseline 4:4:4 and progressive 4:2:0.
//
//     jpeg_check_bench [RUNS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/images.h"
#include "encode/jpeg_check.h"

namespace {

struct Coding {
    const char* name;
    bool progressive;
    bool fullChroma;
};

std::vector<uint8_t> coded_photo(uint32_t width, uint32_t height, const Coding& coding) {
    const bench::Image image = bench::make_image(bench::ImageKind::Photo, width, height);
    jpeg_compress_struct compressor{};
    jpeg_error_mgr errors{};
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&compressor, &buffer, &size);
    compressor.image_width = width;
    compressor.image_height = height;
    compressor.input_components = 3;
    compressor.in_color_space = JCS_RGB;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, 90, TRUE);
    if (coding.progressive) jpeg_simple_progression(&compressor);
    if (coding.fullChroma)
        compressor.comp_info[0].h_samp_factor = compressor.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&compressor, TRUE);
    std::vector<uint8_t> row(bench::library_row_size(image));
    while (compressor.next_scanline < compressor.image_height) {
        bench::library_row(image, compressor.next_scanline, row.data());
        JSAMPROW rows = row.data();
        jpeg_write_scanlines(&compressor, &rows, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

struct Jump {
    jpeg_error_mgr manager;
    std::jmp_buf point;
};

void leave(j_common_ptr common) {
    std::longjmp(reinterpret_cast<Jump*>(common->err)->point, 1);
}

// The ways compared with the check: libjpeg's coefficients of the whole frame,
// and the full decoding to RGB rows, one row at a time.
enum class Way { Check, Coefficients, Decoding };

bool read_with_libjpeg(const std::vector<uint8_t>& data, Way way) {
    jpeg_decompress_struct decompressor{};
    Jump jump{};
    decompressor.err = jpeg_std_error(&jump.manager);
    jump.manager.error_exit = leave;
    jpeg_create_decompress(&decompressor);
    if (setjmp(jump.point) != 0) {
        jpeg_destroy_decompress(&decompressor);
        return false;
    }
    jpeg_mem_src(&decompressor, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&decompressor, TRUE);
    if (way == Way::Coefficients) {
        jpeg_read_coefficients(&decompressor);
    } else {
        decompressor.out_color_space = JCS_RGB;
        jpeg_start_decompress(&decompressor);
        JSAMPARRAY row =
            (*decompressor.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decompressor),
                                              JPOOL_IMAGE, decompressor.output_width * 3, 1);
        while (decompressor.output_scanline < decompressor.output_height)
            jpeg_read_scanlines(&decompressor, row, 1);
    }
    jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);
    return true;
}

bool run_way(const std::vector<uint8_t>& data, Way way) {
    if (way == Way::Check)
        return check_jpeg(data.data(), data.size(), nullptr) == JpegVerdict::Carried;
    return read_with_libjpeg(data, way);
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// In a child process, so that its peak memory is the way's alone.
void measure(const std::vector<uint8_t>& data, Way way, const char* label, int runs) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child != 0) {
        int status = 0;
        waitpid(child, &status, 0);
        return;
    }
    volatile unsigned sum = 0;
    for (uint8_t byte : data) sum = sum + byte;  // the data resident before the peak is taken
    const long before = peak_kib();
    double best = 1e30;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok = run_way(data, way) && ok;
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    std::printf("  %-13s %9.1f ms %9.1f MiB%s\n", label, best,
                static_cast<double>(peak_kib() - before) / 1024.0, ok ? "" : "  (refused)");
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    struct Size {
        const char* name;
        uint32_t width, height;
    };
    const Size sizes[] = {{"12 MP", 4000, 3000}, {"48 MP", 8000, 6000}};
    const Coding codings[] = {{"baseline 4:2:0", false, false},
                              {"baseline 4:4:4", false, true},
                              {"progressive 4:2:0", true, false}};
    for (const Size& size : sizes)
        for (const Coding& coding : codings) {
            const std::vector<uint8_t> data = coded_photo(size.width, size.height, coding);
            std::printf("%s %s (%.1f MB): best of %d, peak memory growth\n", size.name, coding.name,
                        static_cast<double>(data.size()) / 1e6, runs);
            measure(data, Way::Check, "check", runs);
            measure(data, Way::Coefficients, "coefficients", runs);
            measure(data, Way::Decoding, "decoding", runs);
        }
    return 0;
}
