#include "command/page_alpha.h"

#include <algorithm>
#include <vector>

namespace page_alpha {
namespace {

constexpr uint64_t kScanBudget = 4u << 20;

// The page laid on white, with the reason in its notes (the "added" line).
class NotedPage : public reader::ImageSource {
public:
    NotedPage(std::unique_ptr<reader::ImageSource> page, const std::string& note)
        : ImageSource(noted(page->info(), note)), page_(std::move(page)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        return page_->read_rows(destination, rowCount, rowStride, error);
    }

private:
    static reader::ImageInfo noted(reader::ImageInfo info, const std::string& note) {
        info.notes.push_back(note);
        return info;
    }
    std::unique_ptr<reader::ImageSource> page_;
};

// Reads the page through and tells whether every pixel is opaque.
bool all_opaque(reader::ImageSource& page, std::string& error) {
    const BITMAPINFOHEADER& header = page.info().header;
    const uint32_t stride = reader::bitmap_row_size(header.biWidth, header.biBitCount);
    const uint32_t alphaStride = alpha_row_size(header.biWidth);
    const uint32_t rows = static_cast<uint32_t>(
        std::clamp<uint64_t>(kScanBudget / (uint64_t{stride} + alphaStride), 1, 4096));
    std::vector<uint8_t> colour(static_cast<size_t>(rows) * stride);
    std::vector<uint8_t> alpha(static_cast<size_t>(rows) * alphaStride);
    const auto width = static_cast<size_t>(header.biWidth);
    bool opaque = true;
    while (page.rows_left() > 0) {
        const uint32_t count = std::min(rows, page.rows_left());
        if (!page.read_rows(colour.data(), count, stride, error, {alpha.data(), static_cast<std::ptrdiff_t>(alphaStride)})) return false;
        for (uint32_t y = 0; y < count && opaque; ++y) {
            const uint8_t* row = alpha.data() + static_cast<size_t>(y) * alphaStride;
            opaque = std::all_of(row, row + width, [](uint8_t a) { return a == 255; });
        }
        if (!opaque) return false;
    }
    return true;
}

}  // namespace

Settled settle(const reader::ImageSource& page, const Reopen& reopen) {
    Settled settled;
    const reader::ImageInfo& info = page.info();
    if (!info.alpha) return settled;
    const uint64_t pixels = static_cast<uint64_t>(info.header.biWidth) *
                            static_cast<uint64_t>(info.header.biHeight);
    if (pixels > kMaxMaskPixels) {
        settled.note = "its alpha laid on white: a picture of over " +
                       std::to_string(kMaxMaskPixels >> 20) + " Mi pixels takes no soft mask";
    } else {
        std::unique_ptr<reader::ImageSource> scanned = reopen(true, settled.error);
        if (!scanned) return settled;
        std::string readError;
        if (!all_opaque(*scanned, readError)) {
            // Alpha that is not opaque, or rows that cannot be read: the page
            // goes as it is, and its own reading says what is wrong.
            return settled;
        }
    }
    settled.flattened = reopen(false, settled.error);
    if (settled.flattened && !settled.note.empty())
        settled.flattened = std::make_unique<NotedPage>(std::move(settled.flattened), settled.note);
    return settled;
}

}  // namespace page_alpha
