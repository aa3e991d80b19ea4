// What an export of pages is given by the run that asks for it, and the record
// of each page that it tells back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command/console.h"
#include "command/interruption.h"
#include "command/passwords.h"
#include "command/settings.h"
#include "host/host.h"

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

// True when the run is to stop at the next block.
inline bool stop_asked(const ExportContext& context) {
    return context.interruptCheck ? context.interruptCheck() : interrupted();
}

}  // namespace command
