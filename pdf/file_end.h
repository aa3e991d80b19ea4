// The end of a page's objects, the cross-reference section and the trailer.
#pragma once

#include "core/session.h"

// Closes the image stream, writes the length object, the encryption dictionary
// or the object holding 0, the cross-reference section, the trailer and the
// end-of-file marker. Stops at the first failed write.
bool write_file_end(ExportSession& session);
