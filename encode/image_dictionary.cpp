#include "encode/image_dictionary.h"

#include <cstdio>
#include <cstring>

#include "encode/encoders.h"
#include "pdf/output.h"
#include "core/host_report.h"
#include "core/options.h"

namespace {

constexpr uint32_t kCompressOptionCapacity = 512;
constexpr uint32_t kDecodeParmsCapacity = 150;
constexpr uint32_t kCcittParmsCapacity = 160;
constexpr int kLookupEntries = 256;
constexpr int kEntriesPerLine = 8;

unsigned long ul(uint32_t value) { return value; }

// The coding that "PDF_COMPRESS" asks for, or 0 for none.
uint32_t requested_by_options(const OptionList* options) {
    char text[kCompressOptionCapacity];
    const TextOption option =
        read_text_option(options, "PDF_COMPRESS", text, sizeof text, false);
    return option.found ? requested_compression(text) : 0;
}

// Only the colour types that describe the rows as the bitmap stores them are
// taken: any other would make the PNG encoder read rows of another length.
bool color_type_fits(int32_t colorType, uint32_t bitCount) {
    if (bitCount == 24) return colorType == 2;
    return colorType == 0 || colorType == 3;
}

int32_t chosen_color_type(const ExportSession& session) {
    const WordOption option = read_word_option(session.options, "COLORTYPE");
    if (option.found && (option.kind & VRXDL_KIND_NUMBER_MASK) != 0) {
        const int32_t value = option_number(option.kind, option.word) & 0xFF;
        if (value <= 6 && color_type_fits(value, session.header.biBitCount)) return value;
    }
    return session.header.biBitCount == 24 ? 2 : 3;
}

void choose_predictor(ExportSession& session) {
    if (session.compression != kCompressionFlate) return;
    char text[kCompressOptionCapacity];
    const TextOption option = read_text_option(session.options, "PNG_FILTER", text, sizeof text, true);
    if (!option.found) return;
    if (std::strcmp(text, "NONE") == 0 || session.header.biBitCount < 8 || session.colorType == 3)
        session.predictor = 10;
    else if (std::strcmp(text, "SUB") == 0)
        session.predictor = 11;
    else if (std::strcmp(text, "UP") == 0)
        session.predictor = 12;
    else if (std::strcmp(text, "AVERAGE") == 0)
        session.predictor = 13;
    else if (std::strcmp(text, "PAETH") == 0)
        session.predictor = 14;
    else
        session.predictor = 10;
}

long bits_per_component(const ExportSession& session) {
    return session.header.biBitCount == 24 ? 8 : session.header.biBitCount;
}

bool write_filter(ExportSession& session) {
    const long width = session.header.biWidth;
    switch (session.compression) {
        case kCompressionG3:
        case kCompressionG4:
            return write_text(session, "/Filter /CCITTFaxDecode\r") &&
                   write_formatted(session,
                                   "/DecodeParms << /K %i /Columns %ld /Rows %ld /BlackIs1 true>>\r",
                                   kCcittParmsCapacity,
                                   session.compression == kCompressionG3 ? 0 : -1, width,
                                   static_cast<long>(session.header.biHeight));
        case kCompressionLzw:
            return write_text(session, "/Filter /LZWDecode\r") &&
                   write_formatted(session,
                                   "/DecodeParms << /Predictor %ld  /Colors %ld /BitsPerComponent "
                                   "%ld /Columns %ld /EarlyChange 1>>\r",
                                   kDecodeParmsCapacity, static_cast<long>(session.predictor),
                                   session.header.biBitCount == 1 ? 1L : 3L,
                                   bits_per_component(session), width);
        case kCompressionDct:
            return write_text(session, "/Filter /DCTDecode\r");
        case kCompressionRunLength:
            return write_text(session, "/Filter /RunLengthDecode\r");
        default:
            if (session.predictor < 10) session.predictor = 10;
            return write_text(session, "/Filter /FlateDecode\r") &&
                   write_formatted(session,
                                   "/DecodeParms << /Predictor %ld  /Colors %ld /BitsPerComponent "
                                   "%ld /Columns %ld>>\r",
                                   kDecodeParmsCapacity, static_cast<long>(session.predictor),
                                   session.header.biBitCount == 24 ? 3L : 1L,
                                   bits_per_component(session), width);
    }
}

// Colours taken from the host's table: 2^depth entries, or biClrUsed when fewer.
int lookup_colors_used(const BITMAPINFOHEADER& header) {
    const uint32_t full = 1u << header.biBitCount;
    return static_cast<int>(header.biClrUsed != 0 && header.biClrUsed < full ? header.biClrUsed
                                                                              : full);
}

bool write_lookup_text(ExportSession& session, int used) {
    // 32 lines of eight "rrggbb" entries, blank-separated, each ending in CR.
    char text[kLookupEntries * 7 + 1];
    size_t at = 0;
    for (int entry = 0; entry < kLookupEntries; ++entry) {
        char item[8];
        if (entry < used) {
            const RGBQUAD& color = session.palette[entry];
            std::snprintf(item, sizeof item, "%02hx%02hx%02hx",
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
    return write_text(session, "<\r") && write_text(session, text) && write_text(session, ">");
}

void lookup_table_bytes(const ExportSession& session, int used, uint8_t table[3 * kLookupEntries]) {
    for (int entry = 0; entry < kLookupEntries; ++entry) {
        uint8_t* rgb = table + 3 * entry;
        if (entry < used) {
            rgb[0] = session.palette[entry].rgbRed;
            rgb[1] = session.palette[entry].rgbGreen;
            rgb[2] = session.palette[entry].rgbBlue;
        } else {
            const uint8_t fill = entry == kLookupEntries - 1 ? 0xFF : 0x00;
            rgb[0] = rgb[1] = rgb[2] = fill;
        }
    }
}

bool write_color_space(ExportSession& session) {
    switch (session.header.biBitCount) {
        case 1:
            return write_text(session, "/ColorSpace /DeviceGray\r");
        case 24:
            return write_text(session, "/ColorSpace /DeviceRGB\r");
        default:
            break;
    }
    if (!write_text(session, "/ColorSpace [  /Indexed /DeviceRGB 255 ")) return false;
    const int used = lookup_colors_used(session.header);
    if (session.keyLength > 0) {
        uint8_t table[3 * kLookupEntries];
        lookup_table_bytes(session, used, table);
        write_pdf_string(session, table, sizeof table);
    } else if (!write_lookup_text(session, used)) {
        return false;
    }
    return write_text(session, " ]\r");
}

bool write_dictionary_lines(ExportSession& session) {
    if (!write_text(session, "<<\r") || !write_text(session, "/Type /XObject\r") ||
        !write_text(session, "/Subtype /Image\r") ||
        !write_formatted(session, "/Name /Im%lu\r", kDictionaryLineCapacity, 0UL)) {
        choose_encoding(session);
        return false;
    }
    choose_encoding(session);
    return write_filter(session) &&
           write_formatted(session, "/Width %lu\r", kDictionaryLineCapacity,
                           ul(static_cast<uint32_t>(session.header.biWidth))) &&
           write_formatted(session, "/Height %lu\r", kDictionaryLineCapacity,
                           ul(static_cast<uint32_t>(session.header.biHeight))) &&
           write_formatted(session, "/BitsPerComponent %d\r", kDictionaryLineCapacity,
                           static_cast<int>(bits_per_component(session))) &&
           write_color_space(session) &&
           write_formatted(session, "/Length %lu 0 R\r", kDictionaryLineCapacity,
                           ul(current_object_number(session) + 1)) &&
           write_text(session, ">>\r") && write_text(session, "stream\r\n");
}

}  // namespace

void choose_encoding(ExportSession& session) {
    const uint32_t request = requested_by_options(session.options);
    session.compression = compression_for_depth(session.header.biBitCount, request);
    if (!encoder_available(session.compression)) session.compression = kCompressionFlate;
    session.colorType = chosen_color_type(session);
    choose_predictor(session);
}

bool write_image_dictionary(ExportSession& session) {
    const bool written = write_dictionary_lines(session);
    const int64_t position = current_position(session);
    if (position < 0) {
        // Without the stream's start its /Length cannot be right.
        session.writeFailed = true;
        notify_host_error(VRXDL_ERR_WRITE, &session);
        session.streamStart = 0;
        return false;
    }
    session.streamStart = static_cast<uint32_t>(position);
    return written;
}
