#include "encode/carried_data.h"

#include "core/options.h"
#include "encode/jpeg_check.h"
#include "pdf/output.h"

namespace {

bool frame_fits_bitmap(const JpegFrame& frame, const BITMAPINFOHEADER& header) {
    const uint16_t bits = frame.components == 3 ? 24 : 8;
    return header.biBitCount == bits && frame.width == static_cast<uint32_t>(header.biWidth) &&
           frame.height == static_cast<uint32_t>(header.biHeight);
}

bool start_carried(ExportSession& /*session*/, const char* /*openName*/) { return true; }

// The page's pixels come from the carried data: a block of rows has no place.
int32_t refuse_rows(ExportSession& /*session*/, int32_t /*count*/, int32_t /*stride*/,
                    const uint8_t* /*top*/, ProgressRecord* /*progress*/) {
    return VRXDL_FAILED;
}

EncoderEnd write_carried_data(ExportSession& session) {
    if (write_stream_pieces(session, session.carried.bytes, session.carried.length))
        return EncoderEnd::Complete;
    report_failed_write(session);
    return EncoderEnd::Incomplete;
}

void release_carried(ExportSession& /*session*/) {}

}  // namespace

CarriedCheck take_carried_data(ExportSession& session) {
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
    return CarriedCheck::Accepted;
}

const Encoder kCarriedEncoder = {start_carried, refuse_rows, write_carried_data, release_carried};
