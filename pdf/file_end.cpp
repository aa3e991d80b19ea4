/*
 * Completes a PDF once the image data is out: closes the stream, adds the objects behind it, then
 * writes the cross-reference section and the trailer. write_file_end runs the helpers in file
 * order, and the offsets that begin_object and begin_numbered_object left in session.objects
 * become the entries. Appending takes its own path, which lists the new objects and the replaced
 * page tree root and links back to the earlier section through /Prev.
 */
#include "pdf/file_end.h"

#include "core/host_report.h"
#include "pdf/encryption.h"
#include "pdf/output.h"
#include "security/standard_security.h"

namespace {

// An entry must take exactly 20 bytes, since readers compute where an entry lies: 10 digits, a
// space, 5 digits, a space, the letter, a space and the carriage return.
bool write_entry(ExportSession& session, uint32_t offset) {
    return write_formatted(session, "%010lu 00000 n \r", kLineCapacity, ul(offset));
}

bool write_new_file_subsection(ExportSession& session) {
    // Object 0, the head of the free list, has no slot in xrefOffsets. Slot i describes object i +
    // 1, so nine objects give the line "0 10".
    if (!write_formatted(session, "0 %lu\r", kLineCapacity, ul(session.objects.objectCount + 1u)) ||
        !write_text(session, "0000000000 65535 f \r"))
        return false;
    for (int32_t i = 0; i < session.objects.objectCount; ++i)
        if (!write_entry(session, session.objects.xrefOffsets[i])) return false;
    return true;
}

bool write_update_subsections(ExportSession& session) {
    // Object 3 is listed again because its new offset replaces the earlier one. The new objects
    // continue the old numbering: prevSize 9 and objectCount 7 give "10 7", objects 10 to 16.
    if (!write_text(session, "0 1\r") || !write_text(session, "0000000000 65535 f \r") ||
        !write_text(session, "3 1\r") || !write_entry(session, session.objects.pagesOffset) ||
        !write_formatted(session, "%lu %lu\r", kLineCapacity, ul(session.objects.prevSize + 1),
                         ul(static_cast<uint32_t>(session.objects.objectCount))))
        return false;
    for (int32_t i = 0; i < session.objects.objectCount; ++i)
        if (!write_entry(session, session.objects.xrefOffsets[i])) return false;
    return true;
}

bool write_file_id(ExportSession& session) {
    if (!write_text(session, "/ID [")) return false;
    // The identifier stays in clear even in an encrypted file, so it does not go through
    // write_pdf_string.
    if (!write_hex_string(session, session.security.fileId1, sizeof session.security.fileId1) ||
        !write_hex_string(session, session.security.fileId2, sizeof session.security.fileId2)) {
        report_failed_write(session);
        return false;
    }
    return write_text(session, "]\r");
}

bool write_new_file_trailer(ExportSession& session) {
    if (!write_formatted(session, "/Size %lu\r", kLineCapacity,
                         ul(session.objects.objectCount + 1u)) ||
        !write_formatted(session, "/Root %lu 0 R\r", kLineCapacity,
                         static_cast<unsigned long>(session.objects.rootObject)) ||
        !write_formatted(session, "/Info %lu 0 R\r", kLineCapacity,
                         static_cast<unsigned long>(session.objects.infoObject)) ||
        !write_file_id(session))
        return false;
    if (is_encrypted(session.security) &&
        !write_formatted(session, "/Encrypt %lu 0 R ", kLineCapacity,
                         static_cast<unsigned long>(session.objects.encryptObject)))
        return false;
    return write_text(session, "\r>>\r");
}

bool write_update_trailer(ExportSession& session) {
    if (!write_formatted(session, "/Size %lu\r", kLineCapacity,
                         ul(session.objects.prevSize +
                            static_cast<uint32_t>(session.objects.objectCount) + 1)) ||
        !write_text(session, "/Root 2 0 R\r") || !write_file_id(session))
        return false;
    if (is_encrypted(session.security) &&
        !write_formatted(
            session, "/Encrypt %lu 0 R\r", kLineCapacity,
            ul(session.objects.prevSize + static_cast<uint32_t>(session.objects.encryptObject))))
        return false;
    return write_formatted(session, "/Prev %lu\r", kLineCapacity, ul(session.objects.prevXref)) &&
           write_text(session, ">>\r");
}

bool write_last_object(ExportSession& session) {
    if (!begin_object(session)) return false;
    if (is_encrypted(session.security)) {
        // This is a position among the objects of this export. In a new file it equals the object
        // number; write_update_trailer adds prevSize to it.
        session.objects.encryptObject = session.objects.objectCount;
        // A failed write inside the dictionary was reported; the next checked
        // write decides whether the file can still be completed.
        write_encrypt_dictionary(session);
        return true;
    }
    // The slot is filled without encryption too, so the object count does not depend on that
    // setting.
    return write_text(session, "0\rendobj\r");
}

}  // namespace

bool write_file_end(ExportSession& session, ObjectWriter imageCompanion) {
    const int64_t streamEnd = current_position(session);
    // The position is read before endstream is written, so the length covers the data alone; a
    // cipher block still held back would be missing from it. An end before the start would wrap
    // the unsigned difference in write_length_value.
    if (streamEnd < 0 || streamEnd < session.objects.streamStart) {
        notify_host_error(VRXDL_ERR_WRITE, &session);
        return false;
    }
    session.objects.streamEnd = static_cast<uint32_t>(streamEnd);
    if (!write_text(session, "\rendstream\r") || !write_text(session, "endobj\r")) return false;
    // A failure inside the companion's body was reported; its header line and
    // the next checked write decide.
    if (imageCompanion != nullptr) imageCompanion(session);
    if (imageCompanion != nullptr && session.objects.maskOffset == 0) return false;
    if (!begin_object(session) || !write_length_value(session)) return false;
    if (!write_last_object(session)) return false;
    // The companion is listed last although it stands before the length object in the file. With
    // nine offsets stored it takes slot 9, object 10 of a new file, and its header must carry that
    // number.
    if (session.objects.maskOffset != 0) {
        if (session.objects.objectCount >= kMaxObjects) return false;
        session.objects.xrefOffsets[session.objects.objectCount++] = session.objects.maskOffset;
    }

    const int64_t xrefStart = current_position(session);
    if (xrefStart < 0) {
        notify_host_error(VRXDL_ERR_WRITE, &session);
        return false;
    }
    if (!write_text(session, "xref\r")) return false;
    const bool sections = session.objects.appending ? write_update_subsections(session)
                                                    : write_new_file_subsection(session);
    if (!sections || !write_text(session, "trailer\r") || !write_text(session, "<<\r"))
        return false;
    const bool trailer =
        session.objects.appending ? write_update_trailer(session) : write_new_file_trailer(session);
    return trailer && write_text(session, "startxref\r") &&
           write_formatted(session, "%lu\r", kLineCapacity, ul(static_cast<uint32_t>(xrefStart))) &&
           write_text(session, "%%EOF\r");
}
