// png_data_inflates_to_rows on arbitrary bytes: the first four choose the
// page (the bytes of a row and the rows), the rest is the data, held in a
// buffer of exactly its size so that any read past its end is caught. The same
// data must get the same answer again, also in pieces of the size the fourth
// byte chooses (each in a buffer of exactly its size), and data the check takes
// holds exactly the page: one row fewer or its last byte cut is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/png_check.h"

namespace {

// The data in pieces of `size` bytes, each copied into a buffer of its own size.
class Pieces final : public DataPieces {
public:
    Pieces(const std::vector<uint8_t>& data, size_t size) : data_(data), size_(size) {}
    bool next(const uint8_t*& bytes, uint32_t& count) override {
        const size_t piece = std::min(size_, data_.size() - at_);
        piece_.assign(data_.begin() + static_cast<long>(at_),
                      data_.begin() + static_cast<long>(at_ + piece));
        at_ += piece;
        bytes = piece_.data();
        count = static_cast<uint32_t>(piece);
        return true;
    }

private:
    const std::vector<uint8_t>& data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<uint8_t> piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t rowBytes = 1 + ((uint32_t{data[0]} << 4) | (data[1] >> 4));  // up to 4096
    const uint32_t rows = 1 + ((uint32_t{data[1]} & 0x0F) << 8 | data[2]);      // up to 4096
    std::vector<uint8_t> exact(data + 4, data + size);
    const auto length = static_cast<uint32_t>(exact.size());
    const bool taken = png_data_inflates_to_rows(exact.data(), length, rows, rowBytes);
    if (png_data_inflates_to_rows(exact.data(), length, rows, rowBytes) != taken) __builtin_trap();
    Pieces pieces(exact, size_t{data[3]} + 1);
    if (png_data_inflates_to_rows(pieces, rows, rowBytes) != taken) __builtin_trap();
    if (taken) {
        if (rows > 1 && png_data_inflates_to_rows(exact.data(), length, rows - 1, rowBytes))
            __builtin_trap();
        const std::vector<uint8_t> cut(exact.begin(), exact.end() - 1);
        if (png_data_inflates_to_rows(cut.data(), length - 1, rows, rowBytes)) __builtin_trap();
    }
    return 0;
}
