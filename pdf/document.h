// The objects of a page and of the start of a new file.
//
// Numbering is fixed: catalog 2, page tree root 3, and page i of a file takes
// 7i+4 (page), 7i+5 (content), 7i+6 (procedure set), 7i+7 (image), 7i+8 (length)
// and 7i+9 (encryption dictionary or 0). Appending relies on it to list the
// earlier pages without reading them.
#pragma once

#include <cstdint>

#include "core/session.h"
#include "vr8pdf/file_layout.h"

bool write_new_file_start(ExportSession& session);
bool write_pages_object(ExportSession& session);
bool write_info_dictionary(ExportSession& session);
bool write_catalog(ExportSession& session);
bool write_page_object(ExportSession& session, uint32_t parent);
bool write_content_stream(ExportSession& session);
bool write_procset(ExportSession& session);

// The /CreationDate text from the local clock and zone.
void format_creation_date(char* text, size_t capacity);

inline constexpr const char* kDefaultProducer = "Vistaray by Norvel Graphics, Inc.";
