// Writes the reference exports (reference_set.h) through the library's own
// entry points, so that builds can be compared byte for byte.
//
//   reference_exports DIR
#include <cstdio>
#include <string>

#include "core/platform_test_controls.h"
#include "host/host.h"
#include "reference_set.h"

using namespace reference_set;

namespace {

// `path` is opened; the identifier hashes only the file name, the same in every build.
bool export_page(const std::string& path, const Reference& reference, uint32_t seed,
                 const std::vector<Option>& given) {
    platform_fix_random(true, kRandomSeed + seed);
    Image image = image_for(reference, seed);
    host::Options options;
    for (const Option& option : given) options.raw(option.key, option.kind, option.bytes);
    host::BitmapInfo bitmap(image.width, image.height, reference.bits, image.colors,
                            kPixelsPerMeter);
    void* session = VRXDLbegin_write(path.c_str(), host::posix_io(), file_name(reference).c_str(),
                                     bitmap.get(), options.list(), 0);
    if (session == nullptr) return false;
    const auto stride = static_cast<int32_t>(image.rowSize);
    for (int32_t top = 0; sends_rows(reference) && top < image.height; top += kBlockRows) {
        const int32_t count = image.height - top < kBlockRows ? image.height - top : kBlockRows;
        ProgressRecord progress{};
        VRXDLwrite_block(
            session, count, stride,
            image.rows.data() + static_cast<size_t>(image.height - top - count) * image.rowSize,
            &progress);
        if (reference.alpha)
            VRXDLwrite_block(session, count, static_cast<int32_t>(image.alphaRowSize),
                             alpha_block(image, top, count), &progress);
    }
    ExportResult result{};
    return VRXDLend_write(session, &result) == VRXDL_DONE;
}

std::string file_bytes(const std::string& path) {
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, got);
        std::fclose(file);
    }
    return bytes;
}

// A reference of carried PNG data written again with the data read out by the
// host in pieces: the same file, byte for byte; a reading that differs from
// the first fails the page. Nothing is left beside the references.
int check_read_out(const std::string& dir, const Reference& reference) {
    const std::string path = dir + "/read-out.tmp";
    int failures = 0;
    for (const bool differing : {false, true}) {
        std::remove(path.c_str());
        bool written = true;
        for (int page = 0; page < reference.pages; ++page) {
            PieceReader reader;
            reader.differing = differing && page + 1 == reference.pages;
            written = export_page(path, reference, static_cast<uint32_t>(page + 1),
                                  options_read_out(reference, reader)) &&
                      written;
        }
        const bool held =
            differing ? !written
                      : written && file_bytes(path) == file_bytes(dir + "/" + file_name(reference));
        if (!held) {
            std::fprintf(stderr, "%s: %s\n", reference.name,
                         differing ? "a second reading that differs did not fail the page"
                                   : "the data read out in pieces gave other bytes");
            ++failures;
        }
    }
    std::remove(path.c_str());
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reference_exports DIR\n");
        return 2;
    }
    platform_fix_tick_count(true, kTickCount);
    platform_fix_clock(
        true,
        LocalTime{kClock.year, kClock.month, kClock.day, kClock.hour, kClock.minute, kClock.second},
        TimeZoneInfo{kClock.bias, kClock.daylightBias, kClock.daylightInForce});
    int failures = 0;
    for (const Reference& reference : kReferences) {
        const std::string path = std::string(argv[1]) + "/" + file_name(reference);
        std::remove(path.c_str());
        for (int page = 0; page < reference.pages; ++page) {
            if (!export_page(path, reference, static_cast<uint32_t>(page + 1),
                             options_for(reference))) {
                std::fprintf(stderr, "%s: page %d failed\n", reference.name, page + 1);
                ++failures;
            }
        }
    }
    for (const Reference& reference : kReferences)
        if (reference.png != nullptr) failures += check_read_out(argv[1], reference);
    return failures == 0 ? 0 : 1;
}
