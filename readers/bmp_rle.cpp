#include "readers/bmp_rle.h"

#include <cstring>

#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr size_t kBufferBytes = 64u << 10;

// Bytes of the stream, read ahead in a buffer of its own and never past its end.
class RleInput {
public:
    RleInput(int fd, int64_t offset, int64_t end) : fd_(fd), next_(offset), end_(end) {}

    int64_t position() const { return next_; }

    bool byte(uint8_t& value) {
        if (next_ >= end_) return false;
        if (next_ < bufferStart_ || next_ >= bufferStart_ + static_cast<int64_t>(filled_)) {
            if (!fill()) return false;
        }
        value = buffer_[static_cast<size_t>(next_ - bufferStart_)];
        ++next_;
        return true;
    }

    bool pair(uint8_t& first, uint8_t& second) { return byte(first) && byte(second); }

private:
    bool fill() {
        const int64_t left = end_ - next_;
        filled_ = static_cast<size_t>(std::min<int64_t>(left, kBufferBytes));
        buffer_.resize(kBufferBytes);
        bufferStart_ = next_;
        if (!read_at(fd_, next_, buffer_.data(), filled_)) {
            filled_ = 0;
            return false;
        }
        return true;
    }

    int fd_;
    int64_t next_;
    int64_t end_;
    std::vector<uint8_t> buffer_;
    int64_t bufferStart_ = 0;
    size_t filled_ = 0;
};

void put_pixel(uint8_t* row, uint16_t bits, uint32_t width, uint32_t x, uint8_t index) {
    if (x >= width) return;  // in the row's padding
    if (bits == 8) {
        row[x] = index;
        return;
    }
    uint8_t& pair = row[x / 2];
    pair = x % 2 == 0 ? static_cast<uint8_t>((pair & 0x0F) | index << 4)
                      : static_cast<uint8_t>((pair & 0xF0) | (index & 0x0F));
}

// The decoder's place in the picture and what it fills.
struct RleCursor {
    const RleLayout& layout;
    RleInput& input;
    uint32_t row;
    uint32_t x;
    uint32_t rowEnd;  // rows from here on are not wanted
    RleRowSink* sink;
    std::vector<RleResume>* index;

    std::string where() const {
        return "row " + std::to_string(layout.height - row) + " (from the top), column " +
               std::to_string(x);
    }
    uint8_t* target() const { return sink != nullptr && row < rowEnd ? sink->row(row) : nullptr; }
    // Notes the state of the rows from `from` up to the cursor's row.
    void note_rows_reached(uint32_t from) {
        if (index == nullptr) return;
        for (uint32_t r = from; r <= row && r < layout.height; ++r)
            (*index)[r] = RleResume{input.position(), row, x, false};
    }
};

bool check_run(const RleCursor& at, uint32_t count, std::string& error) {
    if (at.row >= at.layout.height) {
        error = "RLE data goes on past the last row";
        return false;
    }
    if (count > at.layout.paddedWidth - at.x) {
        error = "RLE run of " + std::to_string(count) + " pixels passes the end of " + at.where();
        return false;
    }
    return true;
}

// A run of one index (RLE8) or of two alternating indices (RLE4).
void put_repeated(RleCursor& at, uint32_t count, uint8_t value) {
    uint8_t* row = at.target();
    if (row != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t index = at.layout.bits == 8 ? value
                                  : i % 2 == 0        ? static_cast<uint8_t>(value >> 4)
                                                      : static_cast<uint8_t>(value & 0x0F);
            put_pixel(row, at.layout.bits, at.layout.width, at.x + i, index);
        }
    }
    at.x += count;
}

// Pixels given one by one, their bytes padded to a 16-bit boundary.
bool put_absolute(RleCursor& at, uint32_t count, std::string& error) {
    const uint32_t bytes = at.layout.bits == 8 ? count : (count + 1) / 2;
    uint8_t* row = at.target();
    for (uint32_t i = 0; i < bytes; ++i) {
        uint8_t value = 0;
        if (!at.input.byte(value)) {
            error = "RLE data ends inside an absolute run in " + at.where();
            return false;
        }
        if (row == nullptr) continue;
        if (at.layout.bits == 8) {
            put_pixel(row, 8, at.layout.width, at.x + i, value);
        } else {
            put_pixel(row, 4, at.layout.width, at.x + 2 * i, static_cast<uint8_t>(value >> 4));
            if (2 * i + 1 < count)
                put_pixel(row, 4, at.layout.width, at.x + 2 * i + 1, value & 0x0F);
        }
    }
    uint8_t pad = 0;
    if (bytes % 2 != 0 && !at.input.byte(pad)) {
        error = "RLE data ends inside an absolute run in " + at.where();
        return false;
    }
    at.x += count;
    return true;
}

bool move_by_delta(RleCursor& at, std::string& error) {
    uint8_t dx = 0, dy = 0;
    if (!at.input.pair(dx, dy)) {
        error = "RLE data ends inside a delta in " + at.where();
        return false;
    }
    if (dx > at.layout.paddedWidth - at.x || dy > at.layout.height - at.row ||
        (dy == at.layout.height - at.row && dx > 0)) {
        error = "RLE delta of " + std::to_string(dx) + " columns and " + std::to_string(dy) +
                " rows leaves the image from " + at.where();
        return false;
    }
    const uint32_t from = at.row + 1;
    at.row += dy;
    at.x += dx;
    if (dy > 0) at.note_rows_reached(from);
    return true;
}

void note_end(RleCursor& at) {
    if (at.index == nullptr) return;
    for (uint32_t r = at.row + 1; r < at.layout.height; ++r) (*at.index)[r].ended = true;
}

// Runs the stream from `resume` until row `rowEnd` is reached or the bitmap ends.
bool run_rle(const RleLayout& layout, const RleResume& resume, uint32_t rowEnd, RleRowSink* sink,
             std::vector<RleResume>* index, std::string& error) {
    RleInput input(layout.fd, resume.offset, layout.dataEnd);
    RleCursor at{layout, input, resume.row, resume.x, rowEnd, sink, index};
    while (at.row < rowEnd) {
        uint8_t first = 0, second = 0;
        if (!input.pair(first, second)) {
            error = "RLE data ends before " + at.where() + " is complete (no end-of-bitmap)";
            return false;
        }
        if (first > 0) {
            if (!check_run(at, first, error)) return false;
            put_repeated(at, first, second);
            continue;
        }
        switch (second) {
            case 0:  // end of line
                ++at.row;
                at.x = 0;
                at.note_rows_reached(at.row);
                break;
            case 1:  // end of bitmap: the rest is index 0
                note_end(at);
                return true;
            case 2:
                if (!move_by_delta(at, error)) return false;
                break;
            default:
                if (!check_run(at, second, error) || !put_absolute(at, second, error)) return false;
                break;
        }
    }
    return true;
}

}  // namespace

bool index_rle_rows(const RleLayout& layout, std::vector<RleResume>& rows, std::string& error) {
    rows.assign(layout.height, RleResume{});
    rows[0] = RleResume{layout.dataOffset, 0, 0, false};
    return run_rle(layout, rows[0], layout.height, nullptr, &rows, error);
}

bool decode_rle_rows(const RleLayout& layout, const RleResume& resume, uint32_t first,
                     uint32_t count, RleRowSink& sink, std::string& error) {
    const size_t rowBytes = (static_cast<size_t>(layout.width) * layout.bits + 7) / 8;
    for (uint32_t y = first; y < first + count; ++y) std::memset(sink.row(y), 0, rowBytes);
    if (resume.ended) return true;
    return run_rle(layout, resume, first + count, &sink, nullptr, error);
}

}  // namespace reader
