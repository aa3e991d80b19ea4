// Where the pages of one document go, as each step of a page's export needs to
// know it, and what became of a page.
#pragma once

#include <string>

#include "command/output_facts.h"
#include "command/update_journal.h"

namespace command {

// A failed input loses only its own pages; a failed output stops the document.
enum class PageResult { Written, InputFailed, OutputFailed, Interrupted };

struct Target {
    std::string openName;   // where the plug-in writes
    std::string shown;      // the output as the user named it, also the plug-in's fileName
    bool updating = false;  // openName is the output itself, updated in place
    const OutputFacts* facts = nullptr;  // what the output was before the run
    bool replacing = false;              // the output stays as it was unless every page is written
    const UpdateJournal* journal = nullptr;  // updating: keeps each complete page
};

}  // namespace command
