// A check of a PNG's image data (its IDAT payloads joined: one zlib stream)
// against the page it is to fill: inflated in pieces through a bounded buffer,
// never past the data's length, it must give exactly the page's rows, each a
// filter byte of PNG's five (0 to 4) and the row's bytes, and end its zlib
// stream at the data's last byte.
#pragma once

#include <cstdint>

// The data in order, one piece after another, as the check takes it in.
class DataPieces {
public:
    // The next piece into `bytes` and `count`, which stay valid until the next
    // call; `count` 0 at the data's end. False when the piece cannot be had.
    virtual bool next(const uint8_t*& bytes, uint32_t& count) = 0;

protected:
    DataPieces() = default;
    DataPieces(const DataPieces&) = default;
    DataPieces& operator=(const DataPieces&) = default;
    ~DataPieces() = default;
};

bool png_data_inflates_to_rows(DataPieces& data, uint32_t rows, uint32_t rowBytes);

// The same check of data held in memory whole.
bool png_data_inflates_to_rows(const uint8_t* data, uint32_t length, uint32_t rows,
                               uint32_t rowBytes);
