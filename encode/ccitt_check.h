// A check of CCITT fax data (Group 3 or 4, as one TIFF strip holds it) against
// the page it is to fill: libtiff's own decoder decodes it row by row, reading
// nothing past the data's length, and it must give every row of the page
// without a complaint. Data that decodes to more rows keeps only the page's.
#pragma once

#include <cstdint>

struct CcittLayout {
    int32_t k;        // PDF's /K: -1 Group 4, 0 Group 3 one-dimensional, 1 Group 3 mixed
    bool byteAlign;   // Group 3: fill bits end each end-of-line code on a byte (TIFF's option)
    uint32_t columns;
    uint32_t rows;
};

bool ccitt_data_decodes(const uint8_t* data, uint32_t length, const CcittLayout& layout);
