// The export of pages through the plug-in into one output, with the recovery of
// the output when an export fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/console.h"
#include "command/input.h"
#include "command/passwords.h"
#include "command/settings.h"
#include "host/host.h"
#include "readers/image_source.h"

namespace command {

// What became of one page: written into the output, or not (with the line that
// said why).
struct PageRecord {
    std::string input;   // the input's label
    uint32_t page = 0;   // from 1
    uint32_t pages = 0;  // of the input
    bool written = false;
    int32_t width = 0, height = 0;  // pixels
    uint16_t bitCount = 0;
    std::string format;  // the reader's name of the input's format
    // Points, once the page is laid out (0 when it failed before); the box as
    // the file holds it, before /Rotate turns it.
    double pageWidth = 0, pageHeight = 0;
    int rotate = 0;
    std::string coding;              // "Flate", "G4", ...; empty when no coding was chosen
    bool carried = false;            // the input's own coded data is the image stream
    std::vector<std::string> notes;  // remarks on the coding, then the reader's notes
    std::string message;             // the line the user saw about the page
};

struct ExportContext {
    const host::Plugin* plugin = nullptr;
    const Passwords* passwords = nullptr;
    const Settings* settings = nullptr;
    Console* console = nullptr;
    bool pageProgress = false;  // a bar per page (off when several jobs run)
    // Told of every page written or failed; may be empty.
    std::function<void(const PageRecord&)> onPage;
    // True when the run is to stop at the next block, restoring its output;
    // empty: when a signal asked it to (interrupted()).
    std::function<bool()> interruptCheck;
};

enum class DocumentResult { Written, Failed, UsageError, Skipped };

// Writes every page of `inputs` into `output`, under the output's lock: into a
// new file renamed into place once complete (a new output, or --replace), or
// appended to it (--append), after rolling back what an interrupted run left.
// Written when every page was written; every failure was reported on one line.
// Skipped: --skip-existing found the output complete already, and left it.
// `outputName`, when given, is the name that the lines and the file identifier
// give a new output in place of its path: a document made in a private file and
// handed on in memory.
DocumentResult write_document(const ExportContext& context, const std::string& output,
                              const std::vector<Input>& inputs,
                              const std::string& outputName = std::string());

}  // namespace command
