// The append path on arbitrary existing-file contents: the plug-in must refuse
// or update, never read or write out of bounds, and leave a refused file as it
// was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/platform_test_controls.h"
#include "test_support.h"

using namespace testing_support;

// Each input is replayed as an existing file under three option sets: none, 40-bit encryption and
// AES-256. A broken promise traps, so the fuzzer records the input as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const host::Options* options = [] {
        auto* o = new host::Options();
        return o;
    }();
    static const host::Options* encrypted = [] {
        auto* o = new host::Options();
        o->text("ENCRYPT_40", "owner").text("ENCRYPT_USER", "user");
        return o;
    }();
    static const host::Options* aes256 = [] {
        auto* o = new host::Options();
        o->text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user");
        return o;
    }();
    // Pinned before any session begins, so that a crashing input replays the same way.
    platform_fix_tick_count(true, 1);
    platform_fix_random(true, 1);
    const std::string existing(reinterpret_cast<const char*>(data), size);
    for (const host::Options* chosen : {options, encrypted, aes256}) {
        // The previous round may have appended to the shared memory file, so each round starts
        // again from the input bytes.
        memory_file() = MemoryFile{};
        memory_file().bytes = existing;
        memory_file().exists = true;
        // Four 8-bit pixels fill 4 bytes, already a multiple of four, so the stride passed below
        // is 4 without padding.
        uint8_t rows[4 * 2] = {1, 2, 3, 4, 5, 6, 7, 8};
        host::BitmapInfo bitmap(4, 2, 8, std::vector<RGBQUAD>(256));
        void* session = VRXDLbegin_write("existing", memory_io(), "existing.pdf", bitmap.get(),
                                         chosen->list(), 0);
        if (session == nullptr) {
            if (memory_file().bytes != existing) __builtin_trap();  // a refusal changed the file
            continue;
        }
        ProgressRecord progress{};
        VRXDLwrite_block(session, 2, 4, rows, &progress);
        ExportResult result{};
        VRXDLend_write(session, &result);
        // Results of the calls above are ignored: even a failed export must keep the old bytes as
        // an unchanged prefix. A file shorter than the input also compares unequal.
        if (memory_file().bytes.compare(0, existing.size(), existing) != 0) __builtin_trap();
    }
    return 0;
}
