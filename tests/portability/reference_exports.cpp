// Writes a fixed set of exports with a fixed tick count and clock, through the
// library's own entry points, so that two builds (32-bit and 64-bit) can be
// compared byte for byte.
//
//   reference_exports DIR
#include <cstdio>
#include <string>

#include "core/platform_test_controls.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct Reference {
    const char* name;
    uint16_t bits;
    const char* compress;
    const char* encrypt;
    int pages;
};

const Reference kReferences[] = {
    {"bilevel", 1, nullptr, nullptr, 1},          {"bilevel_g3", 1, "CCITTFax3Decode", nullptr, 1},
    {"bilevel_rle", 1, "RunLengthDecode", nullptr, 1}, {"nibble", 4, nullptr, "ENCRYPT_40", 1},
    {"indexed_lzw", 8, "LZWDecode", nullptr, 1},  {"indexed", 8, nullptr, "ENCRYPT_128", 3},
    {"rgb_dct", 24, nullptr, nullptr, 1},         {"rgb_flate", 24, "FLATE", "ENCRYPT_40", 2},
    {"rgb_lzw", 24, "LZWDecode", nullptr, 1},
};

// `path` is opened; the identifier hashes only `fileName`, the same in every build.
bool export_page(const std::string& path, const std::string& fileName, const Reference& reference,
                 uint32_t seed) {
    TestImage image = random_image(41, 19, reference.bits,
                                   reference.bits == 24 ? 0 : (reference.bits == 1 ? 2 : (1u << reference.bits)),
                                   seed);
    host::Options options;
    options.text("TITLE", "Reference").flag("CREATIONDATE", 1);
    if (reference.compress) options.text("PDF_COMPRESS", reference.compress);
    if (reference.encrypt) options.text(reference.encrypt, "owner").text("ENCRYPT_USER", "user");
    host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors, 3780);
    std::vector<uint8_t> rows = host::bottom_up(image.topDown, host::row_size(image.width, image.bits));
    void* session = VRXDLbegin_write(path.c_str(), host::posix_io(), fileName.c_str(), bitmap.get(),
                                     options.list(), 0);
    if (session == nullptr) return false;
    const auto stride = static_cast<int32_t>(host::row_size(image.width, image.bits));
    for (int32_t top = 0; top < image.height; top += 5) {
        const int32_t count = image.height - top < 5 ? image.height - top : 5;
        ProgressRecord progress{};
        VRXDLwrite_block(session, count, stride,
                         rows.data() + static_cast<size_t>(image.height - top - count) * stride, &progress);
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
    platform_fix_tick_count(true, 123456789u);
    platform_fix_clock(true, LocalTime{2026, 12, 22, 9, 30, 0}, TimeZoneInfo{-60, 0, false});
    int failures = 0;
    for (const Reference& reference : kReferences) {
        const std::string path = std::string(argv[1]) + "/" + reference.name + ".pdf";
        std::remove(path.c_str());
        for (int page = 0; page < reference.pages; ++page) {
            if (!export_page(path, std::string(reference.name) + ".pdf", reference,
                             static_cast<uint32_t>(page + 1))) {
                std::fprintf(stderr, "%s: page %d failed\n", reference.name, page + 1);
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
