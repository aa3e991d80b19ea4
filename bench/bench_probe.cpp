// One measurement per process, so that each peak of resident memory belongs to
// one piece of work. bench.py runs it many times and reads the one line it
// prints: key=value pairs.
//
//   bench_probe inputs KIND WIDTH HEIGHT PREFIX   writes PREFIX.bmp .png .tif (.jpg, -g4.tif; .ppm
//   for colour) bench_probe deep-inputs WIDTH HEIGHT PREFIX   the photo as PREFIX-rgba.png and
//   PREFIX-16.tif bench_probe codec KIND WIDTH HEIGHT CODING    the codec library alone bench_probe
//   export PLUGIN KIND WIDTH HEIGHT CODING OUTPUT.pdf
//                                                 one export through the plug-in
//   bench_probe run OUTPUT -- COMMAND [ARG...]    any command, OUTPUT its result
//   bench_probe png-input KIND WIDTH HEIGHT PATH  the picture as a PNG file alone
//
// KIND: photo | indexed | text. CODING: flate-off | flate-on | dct | g3 | g4 |
// lzw | rle, optionally with +enc128 (exports only) and, for Flate, +tN: the
// export on N threads.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/codecs.h"
#include "bench/codings.h"
#include "bench/images.h"
#include "bench/input_files.h"
#include "bench/measure.h"
#include "host/host.h"

namespace {

using bench::CodingChoice;
using bench::Image;
using bench::ImageKind;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage() {
    std::fputs(
        "usage: bench_probe inputs KIND WIDTH HEIGHT PREFIX\n"
        "       bench_probe deep-inputs WIDTH HEIGHT PREFIX   (PREFIX-rgba.png, PREFIX-16.tif)\n"
        "       bench_probe codec KIND WIDTH HEIGHT CODING\n"
        "       bench_probe export PLUGIN KIND WIDTH HEIGHT CODING OUTPUT\n"
        "       bench_probe run OUTPUT -- COMMAND [ARG...]\n"
        "       bench_probe png-input KIND WIDTH HEIGHT PATH\n"
        "KIND: photo|indexed|text|render|screen  CODING: "
        "flate-off|flate-on|dct|g3|g4|lzw|rle[+enc128][+tN]\n",
        stderr);
    return kExitUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "bench_probe: %s\n", message.c_str());
    return kExitFailure;
}

bool parse_side(const char* text, uint32_t& side) {
    const char* end = text + std::strlen(text);
    const auto [stop, code] = std::from_chars(text, end, side);
    return code == std::errc() && stop == end && side >= 1 && side <= bench::kMaxSide;
}

struct Picture {
    ImageKind kind = ImageKind::Photo;
    uint32_t width = 0, height = 0;
};

bool parse_picture(char** words, Picture& picture) {
    if (!bench::parse_image_kind(words[0], picture.kind) || !parse_side(words[1], picture.width) ||
        !parse_side(words[2], picture.height))
        return false;
    // The plug-in counts row bytes in 32 bits.
    const uint64_t bytes = static_cast<uint64_t>(picture.width) * 3 * picture.height;
    return bytes <= 0x7FFFFFFFu;
}

Image make_picture(const Picture& picture) {
    return bench::make_image(picture.kind, picture.width, picture.height);
}

// The big row buffer of the generated image goes back to the system before a
// measurement starts; only what the measured work takes in addition counts.
void drop_rows(Image& image) {
    image.rows.clear();
    image.rows.shrink_to_fit();
}

uint64_t file_size(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// The first /Filter of the file: the image's coding, which shows whether the
// plug-in coded what was asked or fell back to another coding.
std::string image_filter(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string head(65536, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(file.gcount()));
    const std::string key = "/Filter /";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "none";
    const size_t start = at + key.size();
    size_t end = start;
    while (end < head.size() && head[end] > ' ' && head[end] != '/' && head[end] != '>' &&
           head[end] != '[')
        ++end;
    return head.substr(start, end - start);
}

struct Window {
    double wallStart, cpuStart;
    bench::ResidentMemory before;
    bool peakRestarted;
};

Window open_window() {
    Window window{};
    window.peakRestarted = bench::restart_peak_memory();
    window.before = bench::resident_memory();
    window.cpuStart = bench::process_seconds();
    window.wallStart = bench::wall_seconds();
    return window;
}

void print_window(const Window& window, uint64_t bytes, const std::string& extra) {
    const double wall = bench::wall_seconds() - window.wallStart;
    const double cpu = bench::process_seconds() - window.cpuStart;
    const bench::ResidentMemory after = bench::resident_memory();
    std::printf("wall_s=%.6f cpu_s=%.6f peak_kib=%lld added_kib=%lld bytes=%llu peak_reset=%d%s\n",
                wall, cpu, static_cast<long long>(after.peakKiB),
                static_cast<long long>(after.peakKiB - window.before.currentKiB),
                static_cast<unsigned long long>(bytes), window.peakRestarted ? 1 : 0,
                extra.c_str());
}

int make_inputs(int argc, char** argv) {
    if (argc != 4) return usage();
    Picture picture;
    if (!parse_picture(argv, picture)) return usage();
    const Image image = make_picture(picture);
    const std::string prefix = argv[3];
    std::string error;
    if (!bench::write_bmp_file(image, prefix + ".bmp", error) ||
        !bench::write_png_file(image, prefix + ".png", error) ||
        !bench::write_tiff_file(image, prefix + ".tif", error) ||
        (image.bitCount == 24 && !bench::write_ppm_file(image, prefix + ".ppm", error)))
        return fail(error);
    // The files other converters carry as they are: a photo's JPEG, a scan's G4 TIFF.
    const std::string coded = image.bitCount == 24 ? prefix + ".jpg" : prefix + "-g4.tif";
    const bool codedWritten = image.bitCount == 24  ? bench::write_jpeg_file(image, coded, error)
                              : image.bitCount == 1 ? bench::write_g4_tiff_file(image, coded, error)
                                                    : true;
    if (!codedWritten) return fail(error);
    std::printf("bmp=%llu png=%llu tif=%llu%s%llu\n",
                static_cast<unsigned long long>(file_size(prefix + ".bmp")),
                static_cast<unsigned long long>(file_size(prefix + ".png")),
                static_cast<unsigned long long>(file_size(prefix + ".tif")),
                image.bitCount == 24  ? " jpg="
                : image.bitCount == 1 ? " g4="
                                      : " none=",
                static_cast<unsigned long long>(
                    image.bitCount == 24 || image.bitCount == 1 ? file_size(coded) : 0));
    return 0;
}

// Only the PNG file, for pictures whose other files would take gigabytes.
int make_png_input(int argc, char** argv) {
    if (argc != 4) return usage();
    Picture picture;
    if (!parse_picture(argv, picture)) return usage();
    std::string error;
    if (!bench::write_png_file(make_picture(picture), argv[3], error)) return fail(error);
    std::printf("png=%llu\n", static_cast<unsigned long long>(file_size(argv[3])));
    return 0;
}

// The photo as a cut-out with alpha (PNG) and at 16 bits a sample (TIFF).
int make_deep_inputs(int argc, char** argv) {
    if (argc != 3) return usage();
    Picture picture;
    char kind[] = "photo";
    char* words[] = {kind, argv[0], argv[1]};
    if (!parse_picture(words, picture)) return usage();
    const Image image = make_picture(picture);
    const std::string prefix = argv[2];
    std::string error;
    if (!bench::write_rgba_png_file(image, prefix + "-rgba.png", error) ||
        !bench::write_16bit_tiff_file(image, prefix + "-16.tif", error))
        return fail(error);
    std::printf("rgba_png=%llu tif16=%llu\n",
                static_cast<unsigned long long>(file_size(prefix + "-rgba.png")),
                static_cast<unsigned long long>(file_size(prefix + "-16.tif")));
    return 0;
}

int measure_codec(int argc, char** argv) {
    if (argc != 4) return usage();
    Picture picture;
    CodingChoice choice;
    if (!parse_picture(argv, picture) || !bench::parse_coding(argv[3], choice) ||
        choice.encrypted || choice.aes256 || choice.flateThreads != 0)
        return usage();
    Image image = make_picture(picture);
    if (!bench::coding_serves(choice.coding, image.bitCount))
        return fail(std::string(argv[3]) + " does not serve this image");
    std::vector<uint8_t> rows = bench::library_rows(image);
    drop_rows(image);
    const Window window = open_window();
    const bench::CodecOutcome outcome = bench::code_alone(image, choice.coding, rows);
    if (!outcome.ok) return fail("the codec library failed");
    print_window(window, outcome.codedBytes, "");
    return 0;
}

void set_export_options(host::Options& options, const CodingChoice& choice, uint16_t bitCount) {
    switch (choice.coding) {
        case bench::Coding::FlateOff:
            options.text("PDF_COMPRESS", "FLATE").text("PNG_FILTER", "NONE");
            break;
        case bench::Coding::FlateOn:
            options.text("PDF_COMPRESS", "FLATE").text("PNG_FILTER", "PAETH");
            // As the vr8pdf command sends it: 8-bit rows filtered as gray bytes.
            if (bitCount == 8) options.number("COLORTYPE", 0);
            break;
        case bench::Coding::Dct:
            options.text("PDF_COMPRESS", "JPEG").number("LOSSY_QUALITY", bench::kJpegQuality);
            break;
        case bench::Coding::G3:
            options.text("PDF_COMPRESS", "CCITTFax3Decode");
            break;
        case bench::Coding::G4:
            options.text("PDF_COMPRESS", "CCITTFax4Decode");
            break;
        case bench::Coding::Lzw:
            options.text("PDF_COMPRESS", "LZWDecode");
            break;
        case bench::Coding::RunLength:
            options.text("PDF_COMPRESS", "RunLengthDecode");
            break;
    }
    if (choice.encrypted) options.text("ENCRYPT_128", "owner");
    if (choice.aes256) options.text("ENCRYPT_AES256", "owner");
    if (choice.flateThreads > 0) options.number("FLATE_THREADS", choice.flateThreads);
}

int measure_export(int argc, char** argv) {
    if (argc != 6) return usage();
    Picture picture;
    CodingChoice choice;
    if (!parse_picture(argv + 1, picture) || !bench::parse_coding(argv[4], choice)) return usage();
    const host::Plugin plugin(argv[0]);
    if (!plugin.loaded()) return fail(plugin.error());
    Image image = make_picture(picture);
    if (!bench::coding_serves(choice.coding, image.bitCount))
        return fail(std::string(argv[4]) + " does not serve this image");
    const std::vector<uint8_t> rows = bench::bottom_up_rows(image);
    drop_rows(image);
    host::BitmapInfo bitmap(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height),
                            image.bitCount, image.palette, bench::pixels_per_meter(image.kind));
    host::Options options;
    set_export_options(options, choice, image.bitCount);
    host::ExportRequest request;
    request.path = argv[5];
    request.bitmap = &bitmap;
    request.rows = &rows;
    request.options = &options;
    ::unlink(request.path.c_str());
    const Window window = open_window();
    const host::ExportRun run = host::run_export(plugin, request);
    for (const int32_t result : run.blockResults)
        if (result != VRXDL_DONE)
            return fail("a block was refused (result " + std::to_string(result) + ")");
    if (run.endResult != VRXDL_DONE)
        return fail("the export failed (result " + std::to_string(run.endResult) + ")");
    print_window(window, run.fileLength, " filter=" + image_filter(request.path));
    return 0;
}

int measure_command(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--") != 0) return usage();
    const std::string output = argv[0];
    ::unlink(output.c_str());
    const std::vector<std::string> command(argv + 2, argv + argc);
    const bench::CommandCost cost = bench::run_command(command);
    if (!cost.started) return fail("cannot start " + command[0]);
    std::printf("wall_s=%.6f cpu_s=%.6f peak_kib=%lld bytes=%llu exit=%d filter=%s\n",
                cost.wallSeconds, cost.cpuSeconds, static_cast<long long>(cost.peakKiB),
                static_cast<unsigned long long>(file_size(output)), cost.exitStatus,
                image_filter(output).c_str());
    return cost.exitStatus == 0 ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "inputs") return make_inputs(argc - 2, argv + 2);
    if (mode == "deep-inputs") return make_deep_inputs(argc - 2, argv + 2);
    if (mode == "codec") return measure_codec(argc - 2, argv + 2);
    if (mode == "export") return measure_export(argc - 2, argv + 2);
    if (mode == "run") return measure_command(argc - 2, argv + 2);
    if (mode == "png-input") return make_png_input(argc - 2, argv + 2);
    return usage();
}
