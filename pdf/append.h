// Appending a page to a file this plug-in wrote earlier, as an incremental update.
#pragma once

#include "plugin/session.h"

// Opens the existing target, checks that it can take a page, takes over its
// identifier and keys, and writes the header line of the update's page tree
// root. Nothing is written unless every check passed. False on refusal; the
// caller reports it.
bool prepare_append(ExportSession& session, const char* openName);
