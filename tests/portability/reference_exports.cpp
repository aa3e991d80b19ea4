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
bool export_page(const std::string& path, const Reference& reference, uint32_t seed) {
    platform_fix_random(true, kRandomSeed + seed);
    Image image = image_for(reference, seed);
    host::Options options;
    for (const Option& option : options_for(reference))
        options.raw(option.key, option.kind, option.bytes);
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
            if (!export_page(path, reference, static_cast<uint32_t>(page + 1))) {
                std::fprintf(stderr, "%s: page %d failed\n", reference.name, page + 1);
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
