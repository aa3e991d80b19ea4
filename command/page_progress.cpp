// A page's progress bar, from the rows sent or from the plug-in's record.
#include "command/page_progress.h"

#include <algorithm>

#include "vr8pdf/limits.h"

namespace command {
namespace {

// The plug-in's progress callback on the Flate path. The percentage is taken from
// the record itself, in 64 bits.
int32_t on_flate_progress(int32_t, int32_t, uintptr_t userData) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the plug-in hands the pointer back as an integer
    auto* progress = reinterpret_cast<PageProgress*>(userData);
    try {
        const ProgressRecord& record = progress->record;
        if (record.total > 0 && record.done > 0)
            show_progress(*progress, static_cast<unsigned>(static_cast<int64_t>(record.done) * 100 /
                                                           record.total));
    } catch (...) {
        // Nothing may cross back into the plug-in; a bar not drawn is no loss.
    }
    return 0;
}

}  // namespace

void show_progress(PageProgress& progress, unsigned percent) {
    progress.percent = std::max(progress.percent, std::min(percent, 100u));
    progress.console->progress(progress.label, progress.percent);
}

void prepare_progress(PageProgress& progress, Console& console, const std::string& label,
                      const reader::ImageInfo& info, uint32_t stride) {
    progress.console = &console;
    progress.label = label;
    progress.height = static_cast<uint32_t>(info.header.biHeight);
    // As the plug-in counts: each row at most 32,767 bytes. Fits 32 bits for every
    // image the readers accept (65,535 rows).
    const uint64_t total =
        static_cast<uint64_t>(std::min(stride, static_cast<uint32_t>(kMaxCountedRowBytes))) *
        progress.height;
    progress.record.total = static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
    progress.record.step = progress.record.total / 100;
    progress.record.userData = reinterpret_cast<uintptr_t>(&progress);
    progress.record.progressCallback = on_flate_progress;
}

}  // namespace command
