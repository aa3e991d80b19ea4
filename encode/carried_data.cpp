#include "encode/carried_data.h"

#include <cstring>
#include <initializer_list>

#include "core/host_report.h"
#include "core/options.h"
#include "encode/carried_reader.h"
#include "encode/ccitt_check.h"
#include "encode/jpeg_check.h"
#include "encode/jpx_check.h"
#include "encode/png_check.h"
#include "pdf/output.h"

namespace {

bool frame_fits_bitmap(const JpegFrame& frame, const BITMAPINFOHEADER& header) {
    // Four components stand for a colour picture too: the host's rows, were it
    // to send any, would be RGB.
    const uint16_t bits = frame.components == 1 ? 8 : 24;
    return header.biBitCount == bits && frame.width == static_cast<uint32_t>(header.biWidth) &&
           frame.height == static_cast<uint32_t>(header.biHeight);
}

bool start_carried(ExportSession& /*session*/, const char* /*openName*/) {
    return true;
}

// The page's pixels come from the carried data: a block of rows has no place.
int32_t refuse_rows(ExportSession& /*session*/, int32_t /*count*/, int32_t /*stride*/,
                    const uint8_t* /*top*/, ProgressRecord* /*progress*/) {
    return VRXDL_FAILED;
}

static_assert(sizeof(CarriedData::readDigest) == kDataDigestSize, "the digest's room");

// The host's reader reads the data through again into the stream; bytes other
// than the check's, or a reading that fails, leave the page damaged with code 5,
// the error of data refused.
EncoderEnd write_read_data(ExportSession& session) {
    HostDataPieces pieces(session.carried.reader);
    if (!pieces.ready()) {
        notify_host_error(VRXDL_ERR_MEMORY, &session);
        return EncoderEnd::Incomplete;
    }
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    while (pieces.next(bytes, count) && count != 0) {
        if (!write_stream_pieces(session, bytes, count)) {
            report_failed_write(session);
            return EncoderEnd::Incomplete;
        }
    }
    uint8_t digest[kDataDigestSize];
    pieces.finish_digest(digest);
    if (pieces.done() && std::memcmp(digest, session.carried.readDigest, sizeof digest) == 0)
        return EncoderEnd::Complete;
    notify_host_error(VRXDL_ERR_DEPTH, &session);
    return EncoderEnd::Incomplete;
}

EncoderEnd write_carried_data(ExportSession& session) {
    if (session.carried.reader.read != nullptr) return write_read_data(session);
    if (write_stream_pieces(session, session.carried.bytes, session.carried.length))
        return EncoderEnd::Complete;
    report_failed_write(session);
    return EncoderEnd::Incomplete;
}

void release_carried(ExportSession& /*session*/) {}

// "CCITT_GROUP" 3 or 4 (Group 4 when absent); Group 3 rows are mixed one- and
// two-dimensional with "CCITT_2D", and their end-of-line codes end on a byte with
// "CCITT_BYTE_ALIGN", as TIFF's Group 3 options say.
bool read_fax_layout(const ExportSession& session, CcittLayout& layout) {
    const WordOption group = read_word_option(session.options, "CCITT_GROUP");
    int32_t groupNumber = 4;
    if (group.found) {
        if ((group.kind & VRXDL_KIND_NUMBER_MASK) == 0) return false;
        groupNumber = option_number(group.kind, group.word);
    }
    const bool twoDimensional = option_switched_on(session.options, "CCITT_2D");
    const bool byteAlign = option_switched_on(session.options, "CCITT_BYTE_ALIGN");
    if (groupNumber == 4) {
        // Group 4 in TIFF has neither.
        if (twoDimensional || byteAlign) return false;
        layout.k = -1;
    } else if (groupNumber == 3) {
        layout.k = twoDimensional ? 1 : 0;
    } else {
        return false;
    }
    layout.byteAlign = byteAlign;
    const BITMAPINFOHEADER& header = session.image.header;
    if (header.biBitCount != 1 || header.biWidth <= 0 || header.biHeight <= 0) return false;
    layout.columns = static_cast<uint32_t>(header.biWidth);
    layout.rows = static_cast<uint32_t>(header.biHeight);
    return true;
}

CarriedCheck take_fax_data(ExportSession& session) {
    const BytesOption option = read_bytes_option(session.options, "CCITT_DATA");
    if (!option.present) return CarriedCheck::None;
    CcittLayout layout{};
    if (!option.found || !read_fax_layout(session, layout) ||
        !ccitt_data_decodes(option.bytes, option.length, layout))
        return CarriedCheck::Refused;
    session.carried.bytes = option.bytes;
    session.carried.length = option.length;
    session.carried.components = 1;
    session.carried.fax = true;
    session.carried.faxK = layout.k;
    return CarriedCheck::Accepted;
}

// The PNG rows a bitmap's depth stands for: 8-bit gray or indices, 8-bit RGB,
// and (for a host that sends 16-bit samples) 16-bit gray and RGB.
bool png_rows_fit_depth(uint16_t bitCount) {
    return bitCount == 8 || bitCount == 24 || bitCount == 16 || bitCount == 48;
}

// The rows of PNG data a bitmap stands for.
struct PngRows {
    uint32_t rows;
    uint32_t rowBytes;  // without the filter byte
    uint32_t components;
};

// PNG's 8-bit rows: gray or palette indices for an 8-bit bitmap (its table
// the PNG's palette in the PNG's order), RGB for a 24-bit one.
bool png_rows_of(const BITMAPINFOHEADER& header, PngRows& rows) {
    if (!png_rows_fit_depth(header.biBitCount) || header.biWidth <= 0 || header.biHeight <= 0)
        return false;
    rows.components = header.biBitCount == 24 || header.biBitCount == 48 ? 3 : 1;
    const uint32_t sampleBytes = has_deep_samples(header) ? 2 : 1;
    const uint64_t rowBytes =
        uint64_t{rows.components} * sampleBytes * static_cast<uint32_t>(header.biWidth);
    rows.rows = static_cast<uint32_t>(header.biHeight);
    rows.rowBytes = static_cast<uint32_t>(rowBytes);
    return rowBytes < UINT32_MAX;
}

// "PNG_DATA_READER": the same data read out by the host, checked as it comes;
// its digest is kept for the reading that writes it.
CarriedCheck take_read_png_data(ExportSession& session, const BytesOption& option) {
    DataReader reader{};
    PngRows rows{};
    if (!option.found || !read_data_reader(option.bytes, option.length, reader) ||
        !png_rows_of(session.image.header, rows))
        return CarriedCheck::Refused;
    HostDataPieces pieces(reader);
    if (!pieces.ready() || !png_data_inflates_to_rows(pieces, rows.rows, rows.rowBytes) ||
        !pieces.done())
        return CarriedCheck::Refused;
    pieces.finish_digest(session.carried.readDigest);
    session.carried.reader = reader;
    session.carried.length = reader.length;
    session.carried.components = rows.components;
    session.carried.png = true;
    return CarriedCheck::Accepted;
}

CarriedCheck take_png_data(ExportSession& session) {
    const BytesOption read = read_bytes_option(session.options, "PNG_DATA_READER");
    const BytesOption option = read_bytes_option(session.options, "PNG_DATA");
    // The data comes one way or the other, not both.
    if (read.present)
        return option.present ? CarriedCheck::Refused : take_read_png_data(session, read);
    if (!option.present) return CarriedCheck::None;
    PngRows rows{};
    if (!option.found || !png_rows_of(session.image.header, rows) ||
        !png_data_inflates_to_rows(option.bytes, option.length, rows.rows, rows.rowBytes))
        return CarriedCheck::Refused;
    session.carried.bytes = option.bytes;
    session.carried.length = option.length;
    session.carried.components = rows.components;
    session.carried.png = true;
    return CarriedCheck::Accepted;
}

// JPEG 2000 data of the bitmap's size: one component for an 8-bit bitmap, three
// for a 24-bit one (the colour table is not used).
CarriedCheck take_jpx_data(ExportSession& session) {
    const BytesOption option = read_bytes_option(session.options, "JPX_DATA");
    if (!option.present) return CarriedCheck::None;
    if (!option.found) return CarriedCheck::Refused;
    // The header first, so that a picture of another size is never decoded.
    JpxFrame frame{};
    const BITMAPINFOHEADER& header = session.image.header;
    if (read_jpx_structure(option.bytes, option.length, &frame) != JpxVerdict::Carried ||
        header.biBitCount != (frame.components == 1 ? 8 : 24) ||
        frame.width != static_cast<uint32_t>(header.biWidth) ||
        frame.height != static_cast<uint32_t>(header.biHeight) ||
        check_jpx(option.bytes, option.length, &frame) != JpxVerdict::Carried)
        return CarriedCheck::Refused;
    session.carried.bytes = option.bytes;
    session.carried.length = static_cast<uint32_t>(frame.length);
    session.carried.components = frame.components;
    session.carried.jpx = true;
    return CarriedCheck::Accepted;
}

// Whether the host named more than one kind of data for the page.
bool names_other_data(const ExportSession& session, const char* taken) {
    for (const char* name : {"CCITT_DATA", "PNG_DATA", "JPX_DATA", "JPEG_DATA"})
        if (std::strcmp(name, taken) != 0 && read_bytes_option(session.options, name).present)
            return true;
    // The data of a PNG comes one way, and is one kind with the others.
    return std::strcmp(taken, "PNG_DATA") != 0 &&
           read_bytes_option(session.options, "PNG_DATA_READER").present;
}

}  // namespace

CarriedCheck take_carried_data(ExportSession& session) {
    struct Kind {
        const char* name;
        CarriedCheck (*take)(ExportSession&);
    };
    for (const Kind kind : {Kind{"CCITT_DATA", take_fax_data}, Kind{"PNG_DATA", take_png_data},
                            Kind{"JPX_DATA", take_jpx_data}}) {
        const CarriedCheck check = kind.take(session);
        if (check == CarriedCheck::None) continue;
        // One page carries one kind of data.
        if (names_other_data(session, kind.name)) {
            session.carried = {};
            return CarriedCheck::Refused;
        }
        return check;
    }
    const BytesOption option = read_bytes_option(session.options, "JPEG_DATA");
    // A host that names the option but whose value cannot be read still sends
    // no rows: its page is refused, not made of rows it never sends.
    if (!option.present) return CarriedCheck::None;
    if (!option.found) return CarriedCheck::Refused;
    JpegFrame frame{};
    if (check_jpeg(option.bytes, option.length, &frame) != JpegVerdict::Carried ||
        !frame_fits_bitmap(frame, session.image.header))
        return CarriedCheck::Refused;
    session.carried.bytes = option.bytes;
    session.carried.length = static_cast<uint32_t>(frame.length);
    session.carried.components = frame.components;
    session.carried.colorTransform = frame.colorTransform;
    session.carried.inverted = frame.inverted;
    return CarriedCheck::Accepted;
}

const Encoder kCarriedEncoder = {start_carried, refuse_rows, write_carried_data, release_carried};
