/*
 * Writes the PDF objects that surround the image: header lines, information dictionary, catalog,
 * page tree root, page, content stream and procedure set. Objects refer to one another by
 * position, not by stored numbers, so the caller has to write them in the expected order: the
 * catalog names the object after it as the page tree, and a page names the three after it. Bodies
 * are written behind a header line that was already sent. Stream data goes through the output
 * stage, which may encrypt it, and every step returns false as soon as a write fails.
 */
#include "pdf/document.h"

#include <cstdio>
#include <cstring>

#include "core/options.h"
#include "core/platform.h"
#include "pdf/output.h"
#include "pdf/page_geometry.h"
#include "security/standard_security.h"
#include "vr8pdf/limits.h"

namespace {

// A document text option: taken when it is a text of at least 2 characters.
bool write_info_entry(ExportSession& session, const char* key, const char* name) {
    char value[kInfoTextCapacity];
    const TextOption option = read_text_option(session.options, key, value, sizeof value, false);
    // A missing or too short value counts as success: false would stop the && chain in
    // write_info_dictionary and lose the entries after it.
    if (!option.found || std::strlen(value) < kMinInfoTextLength) return true;
    return write_text(session, name) && write_pdf_text(session, value);
}

bool write_producer(ExportSession& session) {
    char value[kInfoTextCapacity];
    const TextOption option =
        read_text_option(session.options, "SOFTWARE", value, sizeof value, false);
    // Unlike the other texts, the producer falls back to a default, so the dictionary has a
    // /Producer even when the option is absent or a single character.
    const char* producer =
        option.found && std::strlen(value) >= kMinInfoTextLength ? value : kDefaultProducer;
    return write_text(session, "\r/Producer ") && write_pdf_text(session, producer);
}

bool write_creation_date(ExportSession& session) {
    if (!option_switched_on(session.options, "CREATIONDATE")) return true;
    char date[256];
    format_creation_date(date, sizeof date);
    return write_text(session, "\r/CreationDate ") && write_pdf_text(session, date);
}

// Both the page's resources and the object behind its content stream are chosen by this one test,
// which keeps the reference and the object it leads to in agreement.
bool has_profile(const ExportSession& session) {
    return session.profile.bytes != nullptr;
}

// With a colour profile, the procedure set's object holds the profile, and the
// set itself is written into the resources.
bool write_procset_entry(ExportSession& session, uint32_t procsetObject) {
    if (has_profile(session)) return write_text(session, "/ProcSet [ /PDF /ImageI ]\r");
    return write_formatted(session, "/ProcSet %lu 0 R \r", kDictionaryLineCapacity,
                           ul(procsetObject));
}

const char* device_space_of(uint32_t components) {
    return components == 1 ? "/DeviceGray" : components == 4 ? "/DeviceCMYK" : "/DeviceRGB";
}

// The profile as an ICC stream; its /Length counts the bytes the output stage
// writes, which under AES-256 are more than the profile's.
bool write_profile_stream(ExportSession& session) {
    const ProfileData& profile = session.profile;
    if (!write_formatted(session, "<<\r/N %lu\r/Alternate %s\r/Length %lu\r>>\r", kPageLineCapacity,
                         ul(profile.components), device_space_of(profile.components),
                         static_cast<unsigned long>(stream_data_length(session, profile.length))) ||
        !write_text(session, "stream\r\n"))
        return false;
    const bool taken = write_stream_pieces(session, profile.bytes, profile.length);
    // end_stream_data stands first in the condition so that it runs even when the data was not
    // taken; swapping the operands would skip it after a failure.
    if (!end_stream_data(session) || !taken) {
        report_failed_write(session);
        return false;
    }
    return write_text(session, "\rendstream\r") && write_text(session, "endobj\r");
}

}  // namespace

// Formats local time with its distance from UTC. The bias is in minutes to add to local time to
// reach UTC, so its sign is the reverse of the one PDF wants: bias 300 with a daylight bias of -60
// gives 240 and "-04'00'", bias -60 gives "+01'00'".
void format_creation_date(char* text, size_t capacity) {
    LocalTime time{};
    TimeZoneInfo zone{};
    platform_local_time(&time, &zone);
    int64_t offset = zone.bias;
    if (zone.daylightInForce) offset += zone.daylightBias;
    const char* sign = "-";
    if (offset < 0) {
        sign = "+";
        offset = -offset;
    }
    (void)std::snprintf(text, capacity, "D:%04lu%02lu%02lu%02lu%02lu%02lu%s%02lu'%02lu'",
                        ul(time.year), ul(time.month), ul(time.day), ul(time.hour), ul(time.minute),
                        ul(time.second), sign, static_cast<unsigned long>(offset / 60),
                        static_cast<unsigned long>(offset % 60));
}

// The tests run from the highest version down, so a file with several features gets the header
// that covers them all: 16-bit samples with a 128-bit key take the 1.5 line. On success the header
// line of a third object, the page tree root, is already written and its body is left to
// write_pages_object.
bool write_new_file_start(ExportSession& session) {
    // 128-bit keys (revision 3) need PDF 1.4; AES-256 (revision 6) PDF 1.7 with
    // Adobe's extension level 8, which readers of PDF 1.7 know it by.
    const char* header = uses_revision_6(session.security)        ? kHeaderLine17
                         : has_deep_samples(session.image.header) ? kHeaderLine15
                         : uses_revision_3(session.security)      ? kHeaderLine14
                                                                  : kHeaderLine13;
    if (!write_text(session, header)) return false;
    if (!write_bytes(session, kSignatureLine, sizeof kSignatureLine)) {
        report_failed_write(session);
        return false;
    }
    // Only the header lines are checked here: a failure inside a body was
    // reported, and the next header line decides whether the export goes on.
    if (!begin_object(session)) return false;
    session.objects.infoObject = static_cast<int32_t>(current_object_number(session));
    write_info_dictionary(session);
    if (!begin_object(session)) return false;
    session.objects.rootObject = static_cast<int32_t>(current_object_number(session));
    write_catalog(session);
    return begin_object(session);
}

// Writes the body of the page tree root, listing the pages counted from the previous /Size plus
// the one being added. Its header line must already be out, from write_new_file_start or, for an
// update, from start_update.
bool write_pages_object(ExportSession& session) {
    const uint32_t pages = pages_of_size(session.objects.prevSize) + 1;
    if (!write_text(session, "<<\r") || !write_text(session, "/Type /Pages\r") ||
        !write_text(session, "/Kids ["))
        return false;
    for (uint32_t i = 0; i < pages; ++i) {
        // Each page takes seven object numbers and the first page is object 4, so three pages are
        // listed as 4, 11 and 18. A change in the number of objects per page has to be made here
        // too.
        if (!write_formatted(session, "%ld 0 R ", kLineCapacity, 7 * static_cast<long>(i) + 4))
            return false;
    }
    return write_text(session, "]\r") &&
           write_formatted(session, "/Count %lu\r", kLineCapacity, ul(pages)) &&
           write_formatted(session, "/MediaBox [0 0 %ld %ld]\r", kPageLineCapacity, 0L, 0L) &&
           write_text(session, ">>\r") && write_text(session, "endobj\r");
}

// Each entry brings its own leading line break, so one that is left out leaves no empty line
// behind.
bool write_info_dictionary(ExportSession& session) {
    return write_text(session, "<<") && write_producer(session) && write_creation_date(session) &&
           write_info_entry(session, "ARTIST", "\r/Author ") &&
           write_info_entry(session, "COPYRIGHT", "\r/Creator ") &&
           write_info_entry(session, "TITLE", "\r/Title ") &&
           write_info_entry(session, "DESCRIPTION", "\r/Subject ") &&
           write_info_entry(session, "KEYWORDS", "\r/Keywords ") && write_text(session, "\r>>\r") &&
           write_text(session, "endobj\r");
}

// The /Pages reference is this object's number plus one, which holds because write_new_file_start
// begins the page tree root directly after the catalog.
bool write_catalog(ExportSession& session) {
    const bool extended = uses_revision_6(session.security);
    // /JPXDecode is of PDF 1.5. The header stays 1.3 or 1.4, as appending
    // requires of this writer's files; a reader takes the catalog's version
    // where it is the later one.
    const bool needs15 = session.carried.jpx && !extended;
    return write_text(session, "<<\r") && write_text(session, "/Type /Catalog\r") &&
           (!needs15 || write_text(session, "/Version /1.5\r")) &&
           (!extended ||
            write_text(session,
                       "/Extensions << /ADBE << /BaseVersion /1.7 /ExtensionLevel 8 >> >>\r")) &&
           write_formatted(session, "/Pages %lu 0 R\r", kDictionaryLineCapacity,
                           ul(current_object_number(session) + 1)) &&
           write_text(session, ">>\r") && write_text(session, "endobj\r");
}

// References run ahead of the objects: page 4 names its contents as 5, the procedure set or
// profile as 6 and the image as 7. Objects written in another order, or one inserted between them,
// would make these references lead to the wrong object.
bool write_page_object(ExportSession& session, uint32_t parent) {
    const uint32_t page = current_object_number(session);
    return write_text(session, "<<\r") && write_text(session, "/Type /Page\r") &&
           write_formatted(session, "/Parent %lu 0 R\r", kDictionaryLineCapacity, ul(parent)) &&
           write_page_box(session, page_layout(session)) &&
           write_text(session, "/Resources\r<<\r") &&
           write_formatted(session, "/XObject << /Im%lu %lu 0 R >>\r", kPageLineCapacity, 0UL,
                           ul(page + 3)) &&
           write_procset_entry(session, page + 2) && write_text(session, ">>\r") &&
           write_formatted(session, "/Contents [%lu 0 R]\r>>\r", kDictionaryLineCapacity,
                           ul(page + 1)) &&
           write_text(session, "endobj\r");
}

bool write_content_stream(ExportSession& session) {
    char text[256];
    // The description is formatted before anything is written because /Length precedes the data; a
    // negative length ends the call with the body not yet begun.
    const int length = format_page_description(page_layout(session), text, sizeof text);
    if (length < 0) return false;
    if (!write_text(session, "<<\r") ||
        !write_formatted(
            session, "/Length %lu\r", kDictionaryLineCapacity,
            static_cast<unsigned long>(stream_data_length(session, static_cast<size_t>(length)))) ||
        !write_text(session, ">>\r") || !write_text(session, "stream\r\n"))
        return false;
    // Through the output stage, which writes the data itself or encrypts it on
    // the way and ends its ciphertext.
    const bool taken =
        write_stream_bytes(session, reinterpret_cast<const uint8_t*>(text), length) == length;
    if (!end_stream_data(session) || !taken) {
        report_failed_write(session);
        return false;
    }
    return write_text(session, "\rendstream\r") && write_text(session, "endobj\r");
}

// Fills the object two after the page in either case, with the profile stream or the plain array,
// so the image behind it keeps its number.
bool write_procset(ExportSession& session) {
    if (has_profile(session)) return write_profile_stream(session);
    return write_text(session, "[ /PDF /ImageI ]\r") && write_text(session, "endobj\r");
}
