// The end of a page's objects, the cross-reference section and the trailer.
#pragma once

#include "core/session.h"

// Closes the image stream, writes the length object, the encryption dictionary
// or the object holding 0, the cross-reference section, the trailer and the
// end-of-file marker. Stops at the first failed write.
//
// `imageCompanion`, when given, writes one more object right behind the image
// stream (a soft mask, through begin_numbered_object); it is listed as the
// last object of the page, so that what follows the image keeps its text.
using ObjectWriter = bool (*)(ExportSession& session);
bool write_file_end(ExportSession& session, ObjectWriter imageCompanion = nullptr);
