// The export of pages through the plug-in into one output, with the recovery of
// the output when an export fails.
#pragma once

#include <string>
#include <vector>

#include "command/console.h"
#include "command/passwords.h"
#include "command/settings.h"
#include "host/host.h"

namespace command {

struct ExportContext {
    const host::Plugin* plugin = nullptr;
    const Passwords* passwords = nullptr;
    const Settings* settings = nullptr;
    Console* console = nullptr;
    bool pageProgress = false;  // a bar per page (off when several jobs run)
};

enum class DocumentResult { Written, Failed, UsageError };

// Writes every page of `inputs` into `output`, under the output's lock: into a
// new file renamed into place once complete (a new output, or --replace), or
// appended to it (--append), after rolling back what an interrupted run left.
// Written when every page was written; every failure was reported on one line.
DocumentResult write_document(const ExportContext& context, const std::string& output,
                              const std::vector<std::string>& inputs);

}  // namespace command
