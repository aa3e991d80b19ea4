#include "encode/image_dictionary.h"

#include <cstdio>
#include <cstring>

#include "core/host_report.h"
#include "core/options.h"
#include "encode/carried_data.h"
#include "encode/color_profile.h"
#include "encode/encoder.h"
#include "encode/parallel_flate.h"
#include "encode/soft_mask.h"
#include "encode/tiff_encoder.h"
#include "pdf/output.h"

namespace {

constexpr uint32_t kCompressOptionCapacity = 512;
constexpr uint32_t kDecodeParmsCapacity = 150;
constexpr uint32_t kCcittParmsCapacity = 160;
constexpr uint32_t kFilterLineCapacity = 32;
constexpr uint32_t kLookupEntries = 256;
constexpr uint32_t kEntriesPerLine = 8;
const char kGrayLine[] = "/ColorSpace /DeviceGray\r";
const char kRgbLine[] = "/ColorSpace /DeviceRGB\r";
const char kCmykLine[] = "/ColorSpace /DeviceCMYK\r";

// The coding that "PDF_COMPRESS" asks for, or 0 for none.
uint32_t requested_by_options(const OptionList* options) {
    char text[kCompressOptionCapacity];
    const TextOption option = read_text_option(options, "PDF_COMPRESS", text, sizeof text, false);
    return option.found ? requested_compression(text) : 0;
}

// Only the colour types that describe the rows as the bitmap stores them are
// taken: any other would make the PNG encoder read rows of another length.
bool color_type_fits(int32_t colorType, uint32_t bitCount) {
    if (bitCount == 24 || bitCount == 48) return colorType == 2;
    if (bitCount == 16) return colorType == 0;
    if (bitCount == 32) return colorType == 6;
    return colorType == 0 || colorType == 3;
}

int32_t chosen_color_type(const ExportSession& session) {
    const WordOption option = read_word_option(session.options, "COLORTYPE");
    if (option.found && (option.kind & VRXDL_KIND_NUMBER_MASK) != 0) {
        const int32_t value = option_number(option.kind, option.word) & 0xFF;
        if (value <= 6 && color_type_fits(value, session.image.header.biBitCount)) return value;
    }
    if (has_deep_samples(session.image.header))
        return session.image.header.biBitCount == 48 ? 2 : 0;
    // PNG has no ink type; its four 8-bit samples a pixel filter ink rows alike.
    if (has_cmyk_samples(session.image.header)) return 6;
    return session.image.header.biBitCount == 24 ? 2 : 3;
}

void choose_predictor(ExportSession& session) {
    if (session.coding.compression != kCompressionFlate) return;
    char text[kCompressOptionCapacity];
    const TextOption option =
        read_text_option(session.options, "PNG_FILTER", text, sizeof text, true);
    if (!option.found) return;
    // PNG predictors: 10 (no filter) for NONE, any other name and pages below 8
    // bits; the filter named otherwise.
    struct NamedFilter {
        const char* name;
        int32_t predictor;
    };
    static constexpr NamedFilter kFilters[] = {
        {"SUB", 11}, {"UP", 12}, {"AVERAGE", 13}, {"PAETH", 14}};
    session.coding.predictor = 10;
    if (session.image.header.biBitCount < 8) return;
    for (const NamedFilter& filter : kFilters)
        if (std::strcmp(text, filter.name) == 0) session.coding.predictor = filter.predictor;
    // Indexed rows: libpng's sums would read indices as magnitudes, so only the
    // threaded fast coder filters them, by its own rule, each row naming its
    // filter (predictor 15).
    if (session.coding.colorType == 3 && session.coding.predictor != 10)
        session.coding.predictor = indexed_rows_filtered(session.options) ? 15 : 10;
}

long bits_per_component(const ExportSession& session) {
    if (has_deep_samples(session.image.header)) return 16;
    if (has_cmyk_samples(session.image.header)) return 8;
    return session.image.header.biBitCount == 24 ? 8 : session.image.header.biBitCount;
}

long pixel_components(const ExportSession& session) {
    const uint16_t bits = session.image.header.biBitCount;
    if (bits == 32) return 4L;
    return bits == 24 || bits == 48 ? 3L : 1L;
}

// The /Filter line of a coding, named as the table of codings names it.
bool write_filter_name(ExportSession& session, uint32_t compression) {
    return write_formatted(session, "/Filter /%s\r", kFilterLineCapacity,
                           coding_rule(compression).filter);
}

// Readers take three JPEG components for YCbCr and four for CMYK unless told
// otherwise (an Adobe marker tells them too, and says the same).
bool write_carried_transform(ExportSession& session) {
    const CarriedData& carried = session.carried;
    if (!carries_coded_data(session)) return true;
    if (carried.components == 3 && carried.colorTransform == 0)
        return write_text(session, "/DecodeParms << /ColorTransform 0 >>\r");
    if (carried.components == 4 && carried.colorTransform == 1)
        return write_text(session, "/DecodeParms << /ColorTransform 1 >>\r");
    return true;
}

// Adobe's inverted inks, turned back by the reader.
bool write_carried_decode(ExportSession& session) {
    if (!carries_coded_data(session) || !session.carried.inverted) return true;
    return write_text(session, "/Decode [1 0 1 0 1 0 1 0]\r");
}

const char* carried_device_space(const CarriedData& carried) {
    return carried.components == 1 ? kGrayLine : carried.components == 4 ? kCmykLine : kRgbLine;
}

// The fax data as the host coded it: its white runs are the colour the host's
// first table entry gives, so where that is the dark one (the table was not
// swapped to put it first), the filter's 1 bits are black. Group 3 data of a
// TIFF strip begins each row with an end-of-line code (fill bits before it are
// what T.4 allows anywhere, so byte-aligned rows need no parameter of their
// own) and has no return-to-control sequence at its end.
bool write_carried_fax_filter(ExportSession& session) {
    const CarriedData& carried = session.carried;
    return write_filter_name(session, carried.faxK < 0 ? kCompressionG4 : kCompressionG3) &&
           write_formatted(session, "/DecodeParms << /K %i /Columns %ld /Rows %ld%s%s >>\r",
                           kCcittParmsCapacity, static_cast<int>(carried.faxK),
                           static_cast<long>(session.image.header.biWidth),
                           static_cast<long>(session.image.header.biHeight),
                           carried.faxK >= 0 ? " /EndOfLine true /EndOfBlock false" : "",
                           session.image.paletteSwapped ? "" : " /BlackIs1 true");
}

// A PNG's rows each begin with their own filter byte: predictor 15 lets every
// row name its filter.
bool write_carried_png_filter(ExportSession& session) {
    return write_filter_name(session, kCompressionFlate) &&
           write_formatted(session,
                           "/DecodeParms << /Predictor 15 /Colors %lu /BitsPerComponent %ld "
                           "/Columns %ld >>\r",
                           kDecodeParmsCapacity, ul(session.carried.components),
                           bits_per_component(session),
                           static_cast<long>(session.image.header.biWidth));
}

bool write_filter(ExportSession& session) {
    const long width = session.image.header.biWidth;
    if (carries_coded_data(session) && session.carried.fax)
        return write_carried_fax_filter(session);
    if (carries_coded_data(session) && session.carried.png)
        return write_carried_png_filter(session);
    if (carries_coded_data(session) && session.carried.jpx)
        return write_text(session, "/Filter /JPXDecode\r");
    switch (session.coding.compression) {
        case kCompressionG3:
        case kCompressionG4:
            return write_filter_name(session, session.coding.compression) &&
                   write_formatted(session, "/DecodeParms << /K %i /Columns %ld /Rows %ld%s>>\r",
                                   kCcittParmsCapacity,
                                   session.coding.compression == kCompressionG3 ? 0 : -1, width,
                                   static_cast<long>(session.image.header.biHeight),
                                   ccitt_rows_inverted(session) ? "" : " /BlackIs1 true");
        case kCompressionLzw:
            return write_filter_name(session, kCompressionLzw) &&
                   write_formatted(session,
                                   "/DecodeParms << /Predictor %ld  /Colors %ld /BitsPerComponent "
                                   "%ld /Columns %ld /EarlyChange 1>>\r",
                                   kDecodeParmsCapacity,
                                   static_cast<long>(session.coding.predictor),
                                   session.image.header.biBitCount == 1 ? 1L : 3L,
                                   bits_per_component(session), width);
        case kCompressionDct:
            return write_filter_name(session, kCompressionDct) && write_carried_transform(session);
        case kCompressionRunLength:
            return write_filter_name(session, kCompressionRunLength);
        default:
            if (session.coding.predictor < 10) session.coding.predictor = 10;
            return write_filter_name(session, kCompressionFlate) &&
                   write_formatted(session,
                                   "/DecodeParms << /Predictor %ld  /Colors %ld /BitsPerComponent "
                                   "%ld /Columns %ld>>\r",
                                   kDecodeParmsCapacity,
                                   static_cast<long>(session.coding.predictor),
                                   pixel_components(session), bits_per_component(session), width);
    }
}

// The table's text when written unencrypted: 32 lines of eight "rrggbb"
// entries, blank-separated, each ending in CR; entries from the host's table in
// lower case, the filled ones in upper case.
void lookup_text(const ExportSession& session, uint32_t used, char text[kLookupEntries * 7 + 1]) {
    size_t at = 0;
    for (uint32_t entry = 0; entry < kLookupEntries; ++entry) {
        char item[8];
        if (entry < used) {
            const RGBQUAD& color = session.image.palette[entry];
            (void)std::snprintf(item, sizeof item, "%02hx%02hx%02hx",
                                static_cast<unsigned short>(color.rgbRed),
                                static_cast<unsigned short>(color.rgbGreen),
                                static_cast<unsigned short>(color.rgbBlue));
        } else {
            std::memcpy(item, entry == kLookupEntries - 1 ? "FFFFFF" : "000000", 7);
        }
        std::memcpy(text + at, item, 6);
        at += 6;
        text[at++] = (entry % kEntriesPerLine == kEntriesPerLine - 1) ? '\r' : ' ';
    }
    text[at] = '\0';
}

// The table as bytes: black from the host's last colour to 254, white at 255.
void lookup_table_bytes(const ExportSession& session, uint32_t used,
                        uint8_t table[3 * kLookupEntries]) {
    for (uint32_t entry = 0; entry < kLookupEntries; ++entry) {
        uint8_t* rgb = table + 3 * entry;
        if (entry < used) {
            rgb[0] = session.image.palette[entry].rgbRed;
            rgb[1] = session.image.palette[entry].rgbGreen;
            rgb[2] = session.image.palette[entry].rgbBlue;
        } else {
            const uint8_t fill = entry == kLookupEntries - 1 ? 0xFF : 0x00;
            rgb[0] = rgb[1] = rgb[2] = fill;
        }
    }
}

// The profile's stream is the object before the image's (encode/color_profile.h).
uint32_t profile_object(const ExportSession& session) {
    return current_object_number(session) - 1;
}

// A space of device colours, or the profile's in their place.
bool write_direct_space(ExportSession& session, const char* deviceLine) {
    if (session.profile.bytes == nullptr) return write_text(session, deviceLine);
    return write_formatted(session, "/ColorSpace [/ICCBased %lu 0 R]\r", kDictionaryLineCapacity,
                           ul(profile_object(session)));
}

bool write_color_space(ExportSession& session) {
    // A PNG's 8-bit rows are the bitmap's own indices: its space as for its rows.
    if (carries_coded_data(session) && !session.carried.png)
        return write_direct_space(session, carried_device_space(session.carried));
    if (indices_are_gray(session)) return write_direct_space(session, kGrayLine);
    switch (session.image.header.biBitCount) {
        case 1:
        case 16:
            return write_direct_space(session, kGrayLine);
        case 24:
        case 48:
            return write_direct_space(session, kRgbLine);
        case 32:
            return write_direct_space(session, kCmykLine);
        default:
            break;
    }
    if (session.profile.bytes == nullptr) {
        if (!write_text(session, "/ColorSpace [  /Indexed /DeviceRGB 255 ")) return false;
    } else if (!write_formatted(session, "/ColorSpace [  /Indexed [/ICCBased %lu 0 R] 255 ",
                                kDictionaryLineCapacity, ul(profile_object(session)))) {
        return false;
    }
    const uint32_t used = table_colors_used(session.image.header);
    uint8_t table[3 * kLookupEntries];
    char text[kLookupEntries * 7 + 1];
    lookup_table_bytes(session, used, table);
    lookup_text(session, used, text);
    if (!write_byte_string(session, table, sizeof table, text)) return false;
    return write_text(session, " ]\r");
}

bool write_soft_mask_entry(ExportSession& session) {
    if (!session.mask.wanted) return true;
    return write_formatted(session, "/SMask %lu 0 R\r", kDictionaryLineCapacity,
                           ul(soft_mask_number(session)));
}

bool write_dictionary_lines(ExportSession& session) {
    return write_text(session, "<<\r") && write_text(session, "/Type /XObject\r") &&
           write_text(session, "/Subtype /Image\r") &&
           write_formatted(session, "/Name /Im%lu\r", kDictionaryLineCapacity, 0UL) &&
           write_filter(session) &&
           write_formatted(session, "/Width %lu\r", kDictionaryLineCapacity,
                           ul(static_cast<uint32_t>(session.image.header.biWidth))) &&
           write_formatted(session, "/Height %lu\r", kDictionaryLineCapacity,
                           ul(static_cast<uint32_t>(session.image.header.biHeight))) &&
           write_formatted(session, "/BitsPerComponent %d\r", kDictionaryLineCapacity,
                           static_cast<int>(bits_per_component(session))) &&
           write_color_space(session) && write_carried_decode(session) &&
           write_soft_mask_entry(session) &&
           write_formatted(session, "/Length %lu 0 R\r", kDictionaryLineCapacity,
                           ul(current_object_number(session) + 1)) &&
           write_text(session, ">>\r") && write_text(session, "stream\r\n");
}

}  // namespace

void choose_encoding(ExportSession& session) {
    if (carries_coded_data(session)) {
        // JPEG 2000 data is none of the coders' codings.
        session.coding.compression = session.carried.png        ? kCompressionFlate
                                     : session.carried.jpx      ? uint32_t{0}
                                     : !session.carried.fax     ? kCompressionDct
                                     : session.carried.faxK < 0 ? kCompressionG4
                                                                : kCompressionG3;
        session.encoder.operations = &kCarriedEncoder;
        return;
    }
    const uint32_t request = requested_by_options(session.options);
    session.coding.compression = compression_for_depth(session.image.header.biBitCount, request);
    session.coding.colorType = chosen_color_type(session);
    choose_predictor(session);
    session.encoder.operations = &encoder_for(session.coding.compression, session.options);
}

bool deep_coding_refused(const ExportSession& session) {
    if (!has_deep_samples(session.image.header) && !has_cmyk_samples(session.image.header))
        return false;
    const uint32_t request = requested_by_options(session.options);
    return request != 0 && request != kCompressionFlate;
}

bool write_image_dictionary(ExportSession& session) {
    const bool written = write_dictionary_lines(session);
    const int64_t position = current_position(session);
    if (position < 0) {
        // Without the stream's start its /Length cannot be right.
        session.output.writeFailed = true;
        notify_host_error(VRXDL_ERR_WRITE, &session);
        session.objects.streamStart = 0;
        return false;
    }
    session.objects.streamStart = static_cast<uint32_t>(position);
    return written;
}
