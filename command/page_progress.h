// The progress bar of one page: drawn as its blocks go to the plug-in, and from
// the plug-in's own count on the Flate path.
#pragma once

#include <cstdint>
#include <string>

#include "command/console.h"
#include "readers/image_source.h"
#include "vrxdl.h"

namespace command {

struct PageProgress {
    Console* console = nullptr;
    std::string label;
    ProgressRecord record{};
    uint32_t height = 1;
    uint32_t rowsSent = 0;
    unsigned percent = 0;
};

void show_progress(PageProgress& progress, unsigned percent);

// Sets up `progress` for a page of rows `stride` bytes long, its record handed to
// the plug-in with a callback that draws the bar.
void prepare_progress(PageProgress& progress, Console& console, const std::string& label,
                      const reader::ImageInfo& info, uint32_t stride);

}  // namespace command
