// A check of CCITT fax data (Group 3 or 4, as one TIFF strip holds it) against
// the page it is to fill. The codes are walked row by row within the data's
// length, each row's changing elements followed as a decoder follows them
// (nothing is drawn), and the data is taken only where every PDF reader decodes
// it to the same rows: the codes of a row end exactly at its last column, a
// two-dimensional row has no empty run where a coder never writes one and no
// vertical code onto or before the element it follows, and Group 3 rows begin
// with an end-of-line code that only zero fill bits precede. Data that decodes
// to more rows keeps only the page's.
#pragma once

#include <cstdint>

struct CcittLayout {
    int32_t k;       // PDF's /K: -1 Group 4, 0 Group 3 one-dimensional, 1 Group 3 mixed
    bool byteAlign;  // Group 3: fill bits end each end-of-line code on a byte (TIFF's option)
    uint32_t columns;
    uint32_t rows;
};

// Why a walk stopped; Decodes when every row of the page came out.
enum class CcittFault {
    Decodes,
    BadLayout,            // no data, no columns or rows, a /K we do not write
    Cut,                  // the data ends before the page's last row
    UnknownCode,          // bits that are no code here (also an extension or an uncompressed mode)
    EarlyEndOfLine,       // an end-of-line code inside a row
    RowTooLong,           // a run or a vertical code past the last column
    RowTooShort,          // a row's last run ends before the last column (its next code is no run)
    EmptyRun,             // a run of length 0 in the middle of a row
    Backwards,            // a vertical code to or before the changing element it follows
    JunkBeforeEndOfLine,  // bits other than zero fill between a row and the next end-of-line code
    MissingEndOfLine,     // a Group 3 row that does not begin with an end-of-line code
    OutOfMemory,
};

struct CcittWalk {
    CcittFault fault;
    uint32_t row;  // the row where the walk stopped (the page's row count when it decodes)
};

CcittWalk walk_ccitt_data(const uint8_t* data, uint32_t length, const CcittLayout& layout);

bool ccitt_data_decodes(const uint8_t* data, uint32_t length, const CcittLayout& layout);
