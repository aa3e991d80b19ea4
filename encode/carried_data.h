// Coded image data that a host hands over instead of rows, carried into the
// page unchanged: a JPEG file's data as /DCTDecode.
//
// The host sends the option "JPEG_DATA", of this plug-in's own: its value's
// bytes are the JPEG file as it is, read where the host keeps them (never
// copied whole). The bitmap header still describes the picture: its width and
// height, and 24 bits for three components or 8 for one. A host that does not
// send the option gets its rows coded as always.
//
// "CCITT_DATA" in the same way: the coded data of one TIFF strip of CCITT fax
// data, Group 4 unless "CCITT_GROUP" is 3 ("CCITT_2D" and "CCITT_BYTE_ALIGN"
// flags as TIFF's Group 3 options), for a bilevel bitmap: its white runs are
// the rows' 0 bits, the colour of the header's first table entry. It is carried
// as /CCITTFaxDecode once it decodes to every row of the bitmap
// (encode/ccitt_check.h).
//
// "PNG_DATA" in the same way: a non-interlaced PNG's IDAT payloads joined (one
// zlib stream) of 8-bit gray or palette rows for an 8-bit bitmap, whose table
// is then the PNG's palette in its order, or of 8-bit RGB rows for a 24-bit
// bitmap. It is carried as /FlateDecode with PNG predictors once it inflates to
// every row of the bitmap and nothing more (encode/png_check.h).
// "PNG_DATA_READER" instead hands over a DataReader through which the host
// reads the same data out piece by piece, once for the check and once into the
// page (encode/carried_reader.h): the page's bytes are those of "PNG_DATA"
// with the data joined, and memory stays flat whatever the data's size.
//
// "JPX_DATA" in the same way: a JP2 file or a JPEG 2000 codestream of 8-bit
// gray or RGB samples, for an 8-bit or a 24-bit bitmap of its size, carried as
// /JPXDecode once OpenJPEG decodes it whole (encode/jpx_check.h); a new file
// then declares PDF 1.5 in its catalog.
//
// A page carries one kind of data: more is refused.
#pragma once

#include "core/session.h"
#include "encode/encoder.h"

enum class CarriedCheck {
    None,      // no coded data: the rows are coded
    Accepted,  // session.carried describes the data the page will carry
    Refused,   // data that does not fit the bitmap or PDF's filters: code 5
};

// Reads the option and checks its data against the bitmap header before
// anything is written.
CarriedCheck take_carried_data(ExportSession& session);

// True when the page carries data handed over by the host.
inline bool carries_coded_data(const ExportSession& session) {
    return session.carried.bytes != nullptr || session.carried.reader.read != nullptr;
}

// Writes the carried data as the image stream, in pieces; rows are refused.
extern const Encoder kCarriedEncoder;
