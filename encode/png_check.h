// A check of a PNG's image data (its IDAT payloads joined: one zlib stream)
// against the page it is to fill: inflated in pieces through a bounded buffer,
// never past the data's length, it must give exactly the page's rows, each a
// filter byte of PNG's five (0 to 4) and the row's bytes, and end its zlib
// stream at the data's last byte.
#pragma once

#include <cstdint>

bool png_data_inflates_to_rows(const uint8_t* data, uint32_t length, uint32_t rows,
                               uint32_t rowBytes);
