// ccitt_data_decodes on arbitrary bytes: the first four choose the layout (the
// group and options, the columns and rows), the rest is the data, held in a
// buffer of exactly its size so that any read past its end is caught. The same
// data must get the same answer again, and data the check takes must keep
// being taken for fewer of its rows. The former walk (one code a step) must
// give the same verdict at the same row.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/ccitt_check.h"
#include "plugin/ccitt_walk_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    CcittLayout layout{};
    layout.k = static_cast<int32_t>(data[0] % 3) - 1;
    layout.byteAlign = layout.k >= 0 && (data[0] & 0x80) != 0;
    layout.columns = 1 + ((uint32_t{data[1]} << 4) | (data[2] >> 4));  // up to 4096
    layout.rows = 1 + ((uint32_t{data[2]} & 0x0F) << 8 | data[3]);     // up to 4096
    std::vector<uint8_t> exact(data + 4, data + size);
    const auto length = static_cast<uint32_t>(exact.size());
    const CcittWalk walk = walk_ccitt_data(exact.data(), length, layout);
    const CcittWalk oracle = oracle_walk_ccitt_data(exact.data(), length, layout);
    if (walk.fault != oracle.fault || walk.row != oracle.row) __builtin_trap();
    const bool taken = walk.fault == CcittFault::Decodes;
    if (ccitt_data_decodes(exact.data(), length, layout) != taken) __builtin_trap();
    if (taken && layout.rows > 1) {
        CcittLayout fewer = layout;
        fewer.rows = layout.rows / 2;
        if (!ccitt_data_decodes(exact.data(), length, fewer)) __builtin_trap();
    }
    return 0;
}
