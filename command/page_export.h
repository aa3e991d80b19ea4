// The export of one page through the plug-in: its start, its rows in blocks and
// its end, with the line that tells the user; the output put back as it was
// when the page fails.
#pragma once

#include <string>

#include "command/export_context.h"
#include "command/export_target.h"
#include "command/input.h"
#include "readers/image_source.h"

namespace command {

struct PageOutcome {
    PageResult result = PageResult::Written;
    bool restored = true;  // the output is as it was before the page
};

// Exports `source`, a page of `input`, into `target`; `record` tells what became
// of it.
PageOutcome export_page(const ExportContext& context, const Target& target,
                        reader::ImageSource& source, const Input& input,
                        const std::string& inputLabel, PageRecord& record);

}  // namespace command
