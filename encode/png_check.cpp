#include "encode/png_check.h"

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <new>

namespace {

constexpr uInt kInflatePiece = 64 * 1024;

// Walks the inflated bytes as rows: where each row's filter byte falls.
struct RowWalk {
    uint64_t rowLength;  // the filter byte and the row's bytes
    uint64_t expected;   // every row's bytes together
    uint64_t seen = 0;

    bool take(const uint8_t* bytes, size_t count) {
        if (count > expected - seen) return false;  // more than the page's rows
        uint64_t nextFilter = (seen + rowLength - 1) / rowLength * rowLength;
        const uint64_t end = seen + count;
        for (; nextFilter < end; nextFilter += rowLength)
            if (bytes[nextFilter - seen] > 4) return false;
        seen = end;
        return true;
    }
};

struct InflateStream {
    z_stream stream{};
    bool started = false;
    InflateStream() { started = inflateInit(&stream) == Z_OK; }
    ~InflateStream() {
        if (started) inflateEnd(&stream);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
};

// zlib takes a const input through a non-const pointer; it never writes there.
bool take_next_piece(DataPieces& data, z_stream& stream, bool& dataEnded) {
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    if (!data.next(bytes, count)) return false;
    dataEnded = count == 0;
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = count;
    return true;
}

// Nothing may follow the zlib stream's end.
bool data_ends_here(DataPieces& data) {
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    return data.next(bytes, count) && count == 0;
}

// Data held in memory: one piece.
class WholeData final : public DataPieces {
public:
    WholeData(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}
    bool next(const uint8_t*& bytes, uint32_t& count) override {
        bytes = bytes_;
        count = length_;
        length_ = 0;
        return true;
    }

private:
    const uint8_t* bytes_;
    uint32_t length_;
};

}  // namespace

bool png_data_inflates_to_rows(DataPieces& data, uint32_t rows, uint32_t rowBytes) {
    if (rows == 0 || rowBytes == 0) return false;
    RowWalk walk{uint64_t{rowBytes} + 1, (uint64_t{rowBytes} + 1) * rows};
    InflateStream inflater;
    if (!inflater.started) return false;
    z_stream& stream = inflater.stream;
    const std::unique_ptr<Bytef[]> buffer(new (std::nothrow) Bytef[kInflatePiece]);
    if (buffer == nullptr) return false;
    Bytef* const piece = buffer.get();
    bool dataEnded = false;
    bool anyData = false;
    for (;;) {
        if (stream.avail_in == 0 && !dataEnded && !take_next_piece(data, stream, dataEnded))
            return false;
        anyData = anyData || stream.avail_in != 0;
        // Empty data is no zlib stream, however the inflater would answer.
        if (!anyData) return false;
        stream.next_out = piece;
        stream.avail_out = kInflatePiece;
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) return false;
        const size_t produced = kInflatePiece - stream.avail_out;
        if (!walk.take(piece, produced)) return false;
        if (result == Z_STREAM_END)
            return stream.avail_in == 0 && walk.seen == walk.expected && data_ends_here(data);
        // Input used up, the stream not ended: the data is cut short.
        if (produced == 0 && stream.avail_in == 0 && dataEnded) return false;
    }
}

bool png_data_inflates_to_rows(const uint8_t* data, uint32_t length, uint32_t rows,
                               uint32_t rowBytes) {
    if (data == nullptr || length == 0) return false;
    WholeData whole(data, length);
    return png_data_inflates_to_rows(whole, rows, rowBytes);
}
