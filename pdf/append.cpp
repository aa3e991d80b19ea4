#include "pdf/append.h"

// Appending is not built yet: an existing target is refused, never overwritten.
bool prepare_append(ExportSession& /*session*/, const char* /*openName*/) { return false; }
