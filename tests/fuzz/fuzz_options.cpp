// The option lookup and every reader on arbitrary values of every kind, and a
// whole export steered by them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/geometry_options.h"
#include "core/options.h"
#include "core/platform_test_controls.h"
#include "test_support.h"
#include "vr8pdf/geometry_limits.h"

using namespace testing_support;

namespace {

const char* const kKeys[] = {"PDF_COMPRESS",   "COLORTYPE",       "PNG_FILTER",   "PNG_COMPRESS",
                             "LOSSY_QUALITY",  "JPEG_DCT_METHOD", "ENCRYPT_128",  "ENCRYPT_40",
                             "ENCRYPT_AES256", "ENCRYPT_USER",    "PDF_PRINT",    "PDF_MODIFY",
                             "PDF_COPY",       "PDF_FORM_FIELDS", "SOFTWARE",     "CREATIONDATE",
                             "ARTIST",         "COPYRIGHT",       "TITLE",        "DESCRIPTION",
                             "KEYWORDS",       "PAGE_WIDTH",      "PAGE_HEIGHT",  "IMAGE_X",
                             "IMAGE_Y",        "IMAGE_WIDTH",     "IMAGE_HEIGHT", "PAGE_ROTATE"};

// A page geometry the reader accepts stays within the bounds the writer relies on.
bool within_bounds(const PageGeometry& g) {
    for (const GeometryLength* size : {&g.pageWidth, &g.pageHeight, &g.imageWidth, &g.imageHeight})
        if (size->given && (size->units <= 0 || size->units > kMaxGeometryUnits)) return false;
    for (const GeometryLength* position : {&g.imageX, &g.imageY})
        if (position->given &&
            (position->units < -kMaxGeometryUnits || position->units > kMaxGeometryUnits))
            return false;
    return !g.rotateGiven || g.rotate == 0 || g.rotate == 90 || g.rotate == 180 || g.rotate == 270;
}

}  // namespace

// Input: a sequence of records: key index (1 byte), kind (4 bytes), length
// (1 byte), then that many value bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::Options options;
    size_t at = 0;
    while (at + 6 <= size) {
        const char* key = kKeys[data[at] % (sizeof kKeys / sizeof kKeys[0])];
        uint32_t kind = 0;
        std::memcpy(&kind, data + at + 1, 4);
        const size_t length = data[at + 5];
        at += 6;
        const size_t taken = length < size - at ? length : size - at;
        options.raw(key, kind, std::vector<uint8_t>(data + at, data + at + taken));
        at += taken;
    }
    const OptionList* list = options.list();
    for (const char* key : kKeys) {
        uint8_t buffer[600];
        for (const uint32_t capacity : {0u, 1u, 4u, 12u, 33u, 512u}) {
            uint32_t kind = 0, size = capacity;
            get_option(list, key, capacity == 0 ? nullptr : buffer, &kind, &size);
        }
        char text[33];
        const TextOption found = read_text_option(list, key, text, sizeof text, (key[0] & 1) != 0);
        if (found.found && text[sizeof text - 1] != 0) __builtin_trap();
        const WordOption word = read_word_option(list, key);
        option_number(word.kind, word.word);
        option_text_number(word.bytes, word.length);
        option_switched_on(list, key);
        option_switched_off(list, key);
    }

    PageGeometry geometry{};
    if (read_page_geometry(list, geometry) && !within_bounds(geometry)) __builtin_trap();

    // A page asked to be encrypted is refused, or comes out encrypted: never open.
    const bool encryptionAsked =
        list->count("ENCRYPT_AES256") + list->count("ENCRYPT_128") + list->count("ENCRYPT_40") > 0;
    platform_fix_tick_count(true, 7);
    for (const uint16_t bits : {uint16_t{1}, uint16_t{8}, uint16_t{24}}) {
        memory_file() = MemoryFile{};
        host::BitmapInfo bitmap(5, 3, bits, std::vector<RGBQUAD>(bits == 24 ? 0 : 256));
        std::vector<uint8_t> rows(16 * 3, 0x5A);
        void* session = VRXDLbegin_write("m", memory_io(), "m.pdf", bitmap.get(), list, 0);
        if (session == nullptr) continue;
        ProgressRecord progress{};
        VRXDLwrite_block(session, 3, 16, rows.data(), &progress);
        ExportResult result{};
        VRXDLend_write(session, &result);
        if (encryptionAsked && result.fileLength != 0 &&
            memory_file().bytes.find("/Encrypt ") == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
