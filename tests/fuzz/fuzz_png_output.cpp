// filter_png_output on arbitrary bytes cut into arbitrary writes: it must pass
// exactly what a straightforward chunk walk finds as IDAT payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encode/flate_encoder.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The IDAT payloads of `png` read in one piece, for comparison.
std::string data_payloads(const uint8_t* png, size_t size) {
    std::string out;
    size_t at = 8;
    while (at + 8 <= size) {
        const uint32_t length = static_cast<uint32_t>(png[at]) << 24 |
                                static_cast<uint32_t>(png[at + 1]) << 16 |
                                static_cast<uint32_t>(png[at + 2]) << 8 | png[at + 3];
        const bool data =
            png[at + 4] == 'I' && png[at + 5] == 'D' && png[at + 6] == 'A' && png[at + 7] == 'T';
        at += 8;
        const size_t available = size - at;
        const size_t taken = length < available ? length : available;
        if (data) out.append(reinterpret_cast<const char*>(png + at), taken);
        at += taken;
        at += 4;  // CRC
    }
    return out;
}

}  // namespace

// Input: one byte of split seed, then the bytes written.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t seed = data[0];
    ++data;
    --size;
    BITMAPINFOHEADER header{};
    header.biWidth = 1;
    header.biHeight = 1;
    header.biBitCount = 8;
    auto session = memory_session(header);
    flate_state(*session).pngSignatureRemaining = 8;
    size_t at = 0;
    uint32_t state = seed | 1u;
    while (at < size) {
        state = state * 1103515245u + 12345u;
        size_t piece = 1 + (state >> 16) % 97;
        if (piece > size - at) piece = size - at;
        filter_png_output(*session, data + at, piece);
        if (session->encoder.inStreamData) __builtin_trap();
        at += piece;
    }
    if (memory_file().bytes != data_payloads(data, size)) __builtin_trap();
    return 0;
}
