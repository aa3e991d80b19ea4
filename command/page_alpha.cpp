/*
 * Removes transparency from pages by wrapping one row source in another, so that rows are
 * composited as they are read and no whole page is held in memory. One path scans a page's alpha
 * and has the caller's function open it again flattened when a mask is pointless or too large; the
 * other lays the alpha on a chosen colour, going through RGB when inks meet a colour other than
 * white. Either way the reason ends up in the notes of the page's info. A source is read once from
 * top to bottom, so a scan needs a page of its own.
 */
#include "command/page_alpha.h"

#include <algorithm>
#include <vector>

#include "readers/reader_support.h"

namespace page_alpha {
namespace {

// Bytes for one batch of colour and alpha rows together, 4 MiB.
constexpr uint64_t kScanBudget = 4u << 20;

// The page laid on white, with the reason in its notes (the "added" line).
class NotedPage : public reader::ImageSource {
public:
    // The base class is built first, so the info is copied from `page` before the pointer is moved
    // into page_.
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
    // False means either a pixel that is not opaque or a failed read; only the latter comes with a
    // message in `error`.
    const BITMAPINFOHEADER& header = page.info().header;
    const uint32_t stride = reader::bitmap_row_size(header.biWidth, header.biBitCount);
    const uint32_t alphaStride = alpha_row_size(header.biWidth);
    // A 24-bit page 1000 pixels wide takes 3000 + 1000 bytes a row, so 4194304 / 4000 gives
    // batches of 1048 rows. The lower bound of 1 keeps the loop moving when a single row exceeds
    // the budget.
    const uint32_t rows = static_cast<uint32_t>(
        std::clamp<uint64_t>(kScanBudget / (uint64_t{stride} + alphaStride), 1, 4096));
    std::vector<uint8_t> colour(static_cast<size_t>(rows) * stride);
    std::vector<uint8_t> alpha(static_cast<size_t>(rows) * alphaStride);
    const auto width = static_cast<size_t>(header.biWidth);
    bool opaque = true;
    while (page.rows_left() > 0) {
        const uint32_t count = std::min(rows, page.rows_left());
        if (!page.read_rows(colour.data(), count, stride, error,
                            {alpha.data(), static_cast<std::ptrdiff_t>(alphaStride)}))
            return false;
        for (uint32_t y = 0; y < count && opaque; ++y) {
            // Only `width` bytes are tested: those after them, up to alphaStride, are padding and
            // not pixels.
            const uint8_t* row = alpha.data() + static_cast<size_t>(y) * alphaStride;
            opaque = std::all_of(row, row + width, [](uint8_t a) { return a == 255; });
        }
        // One pixel settles the answer, so the rest of the page is not read.
        if (!opaque) return false;
    }
    return true;
}

// A sample of `bits` (8 or 16) over a background sample of 8 bits, straight alpha.
uint32_t over(uint32_t value, uint32_t alpha, uint32_t background, uint32_t bits) {
    // 257 is 65535 / 255, so a background of 255 becomes exactly 65535. Adding 127 rounds to the
    // nearest value: black at alpha 128 over white gives (0 + 255 * 127 + 127) / 255 = 127. Alpha
    // 255 gives back the value and alpha 0 the background, both exactly, and the largest 16-bit
    // sum fits in 32 bits.
    const uint32_t back = bits == 16 ? background * 257u : background;
    return (value * alpha + back * (255u - alpha) + 127u) / 255u;
}

// Whether every entry of a colour table is gray.
bool gray_table(const std::vector<RGBQUAD>& table) {
    // An empty table counts as gray as well.
    return std::all_of(table.begin(), table.end(), [](const RGBQUAD& entry) {
        return entry.rgbRed == entry.rgbGreen && entry.rgbGreen == entry.rgbBlue;
    });
}

std::string hex_of(Background background) {
    constexpr const char* kDigits = "0123456789ABCDEF";
    std::string text = "#";
    for (const uint8_t value : {background.red, background.green, background.blue}) {
        text += kDigits[value >> 4];
        text += kDigits[value & 0x0F];
    }
    return text;
}

// A page's alpha laid on a colour, row by row as the page is read.
class LaidPage : public reader::ImageSource {
public:
    // The info is read through `page` for the base class and through page_ after the move, so
    // page_ must stay declared before sourceBits_ and table_.
    LaidPage(std::unique_ptr<reader::ImageSource> page, Background background)
        : ImageSource(laid_info(page->info(), background)),
          page_(std::move(page)),
          background_(background),
          sourceBits_(page_->info().header.biBitCount),
          table_(page_->info().palette) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        const BITMAPINFOHEADER& header = page_->info().header;
        const auto width = static_cast<uint32_t>(header.biWidth);
        const uint32_t sourceStride = reader::bitmap_row_size(header.biWidth, sourceBits_);
        // Both buffers hold a single row, and their sizes stay the same from call to call.
        row_.resize(sourceStride);
        alpha_.resize(width);
        for (uint32_t i = 0; i < rowCount; ++i) {
            if (!page_->read_rows(row_.data(), 1, sourceStride, error,
                                  {alpha_.data(), static_cast<std::ptrdiff_t>(width)}))
                return false;
            lay_row(width, destination + rowStride * i);
        }
        return true;
    }

private:
    // The info is built anew: size, resolution, notes and, where it still fits, the profile are
    // taken over, not the source's palette or depth. It also fixes the depth that lay_row writes,
    // so the two must agree.
    static reader::ImageInfo laid_info(reader::ImageInfo info, Background background) {
        const uint16_t bits = info.header.biBitCount;
        const bool gray = bits == 16 || (bits <= 8 && gray_table(info.palette));
        // A 1-bit page with a gray table becomes 8-bit gray on white but 24-bit on red; 16-bit
        // gray becomes 48-bit on red. Indexed pages cannot keep their table, since blending yields
        // colours that are not in it.
        const bool stayGray = gray && background.gray();
        // Inks reach here only to be laid on white.
        const uint16_t laidBits = bits == 16   ? (stayGray ? 16 : 48)
                                  : bits == 48 ? 48
                                  : bits == 32 ? 32
                                  : stayGray   ? 8
                                               : 24;
        reader::ImageInfo laid =
            reader::make_image_info(info.format, static_cast<uint32_t>(info.header.biWidth),
                                    static_cast<uint32_t>(info.header.biHeight), laidBits,
                                    laidBits == 8 ? reader::gray_palette() : std::vector<RGBQUAD>{},
                                    info.header.biXPelsPerMeter, info.header.biYPelsPerMeter);
        laid.notes = std::move(info.notes);
        laid.notes.push_back("its alpha laid on " + hex_of(background));
        if (gray && !stayGray) {
            // A gray profile does not describe RGB rows.
            laid.notes.push_back("gray made RGB to show the colour");
        } else {
            laid.iccProfile = std::move(info.iccProfile);
        }
        return laid;
    }

    // The colour (0xRRGGBB) of pixel x of an indexed or gray row.
    uint32_t table_color(uint32_t x) const {
        // Pixels are packed from the high bits down. At 4 bits, pixel 3 starts at bit 12: byte 1,
        // shifted by 8 - 4 - 4 = 0, the low half of the byte.
        uint32_t index = 0;
        if (sourceBits_ == 8) {
            index = row_[x];
        } else {
            const uint32_t bit = x * sourceBits_;
            const uint32_t mask = (1u << sourceBits_) - 1u;
            index = (row_[bit / 8] >> (8 - sourceBits_ - bit % 8)) & mask;
        }
        // An index past the end of the table is taken as black instead of reading outside it.
        if (index >= table_.size()) return 0;
        const RGBQUAD& entry = table_[index];
        return uint32_t{entry.rgbRed} << 16 | uint32_t{entry.rgbGreen} << 8 | entry.rgbBlue;
    }

    void lay_row(uint32_t width, uint8_t* target) const {
        const uint16_t laidBits = info().header.biBitCount;
        // Blue first, the order of 8-bit samples in a row; the 16-bit branch needs its own array
        // with red first.
        const uint8_t back[3] = {background_.blue, background_.green, background_.red};
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t alpha = alpha_[x];
            if (sourceBits_ <= 8) {
                const uint32_t color = table_color(x);
                const uint8_t bgr[3] = {static_cast<uint8_t>(color),
                                        static_cast<uint8_t>(color >> 8),
                                        static_cast<uint8_t>(color >> 16)};
                // Eight bits are chosen only when table and background are both gray, so the blue
                // sample stands for all three.
                if (laidBits == 8) {
                    target[x] = static_cast<uint8_t>(over(bgr[0], alpha, back[0], 8));
                } else {
                    for (int c = 0; c < 3; ++c)
                        target[3 * x + c] = static_cast<uint8_t>(over(bgr[c], alpha, back[c], 8));
                }
            } else if (sourceBits_ == 32) {
                // Inks over white paper, which is no ink.
                for (int c = 0; c < 4; ++c)
                    target[4 * x + c] =
                        static_cast<uint8_t>((row_[4 * x + c] * alpha + 127u) / 255u);
            } else if (sourceBits_ == 24) {
                for (int c = 0; c < 3; ++c)
                    target[3 * x + c] =
                        static_cast<uint8_t>(over(row_[3 * x + c], alpha, back[c], 8));
            } else {
                // 16-bit samples, big-endian, red first.
                const uint32_t channels = sourceBits_ == 16 ? 1 : 3;
                const uint32_t outChannels = laidBits == 16 ? 1 : 3;
                const uint8_t rgb[3] = {background_.red, background_.green, background_.blue};
                for (uint32_t c = 0; c < outChannels; ++c) {
                    // A gray sample laid on a colour is used for all three channels, each over its
                    // own background sample.
                    const uint32_t s = channels == 1 ? 0 : c;
                    const uint32_t value = uint32_t{row_[2 * (channels * x + s)]} << 8 |
                                           row_[2 * (channels * x + s) + 1];
                    const uint32_t laid = over(value, alpha, rgb[c], 16);
                    target[2 * (outChannels * x + c)] = static_cast<uint8_t>(laid >> 8);
                    target[2 * (outChannels * x + c) + 1] = static_cast<uint8_t>(laid);
                }
            }
        }
    }

    std::unique_ptr<reader::ImageSource> page_;
    Background background_;
    uint16_t sourceBits_;
    std::vector<RGBQUAD> table_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> alpha_;
};

// The value of a hexadecimal digit in either case, or -1 for another character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes the page over and gives back a source to read in its place. Null or a page without alpha
// comes back untouched. If the inks cannot be had as RGB, the page is laid on white instead of
// failing, and its notes say why.
std::unique_ptr<reader::ImageSource> laid_on(std::unique_ptr<reader::ImageSource> page,
                                             Background background, const ReopenAsRgb& asRgb) {
    if (!page || !page->info().alpha) return page;
    if (page->info().header.biBitCount != 32 || background.white())
        return std::make_unique<LaidPage>(std::move(page), background);
    // Inks over a colour that is not paper: the page as RGB over the colour.
    std::string error = "it cannot be read again";
    // The text set above serves when there is no `asRgb`, or when the page it returns is
    // unsuitable; otherwise `asRgb` can replace it with its own reason.
    std::unique_ptr<reader::ImageSource> rgb = asRgb ? asRgb(error) : nullptr;
    // Without alpha there would be nothing left to lay on the colour, so such a page is turned
    // down, as is one of another depth.
    if (rgb && rgb->info().alpha && rgb->info().header.biBitCount == 24) {
        auto laid = std::make_unique<LaidPage>(std::move(rgb), background);
        return std::make_unique<NotedPage>(std::move(laid),
                                           "its inks made RGB: only white is paper for inks");
    }
    // `Background{}` is white, the only colour for which LaidPage's ink branch is right, as that
    // branch does not look at the background.
    auto laid = std::make_unique<LaidPage>(std::move(page), Background{});
    return std::make_unique<NotedPage>(std::move(laid),
                                       "not on " + hex_of(background) + ": as RGB " + error);
}

// `background` is written only once the whole text is accepted, so a false result leaves the
// caller's colour as it was.
bool parse_background(std::string_view text, Background& background) {
    if (text == "white") {
        background = {255, 255, 255};
    } else if (text == "black") {
        background = {0, 0, 0};
    } else if (text == "gray" || text == "grey") {
        background = {128, 128, 128};
    } else {
        if (text.size() != 7 || text[0] != '#') return false;
        uint8_t value[3];
        for (int i = 0; i < 3; ++i) {
            // For "#1A2B3C" and i = 1 these are characters 3 and 4, '2' and 'B', giving 2 * 16 +
            // 11 = 43.
            const int high = hex_digit(text[1 + 2 * i]), low = hex_digit(text[2 + 2 * i]);
            if (high < 0 || low < 0) return false;
            value[i] = static_cast<uint8_t>(high * 16 + low);
        }
        background = {value[0], value[1], value[2]};
    }
    return true;
}

// The caller tells three results apart: `flattened` set, to be sent instead; nothing set, the page
// goes as it is; `error` set without a page, reopening failed. `page` is only asked for its info,
// so its rows are still unread afterwards.
Settled settle(const reader::ImageSource& page, const Reopen& reopen) {
    Settled settled;
    const reader::ImageInfo& info = page.info();
    if (!info.alpha) return settled;
    // Widened before multiplying, as the product of two 32-bit sides can exceed 32 bits.
    const uint64_t pixels =
        static_cast<uint64_t>(info.header.biWidth) * static_cast<uint64_t>(info.header.biHeight);
    // Size is tested first: a page over the limit is flattened whatever its alpha holds, so the
    // scan would be wasted. Exactly 64 Mi pixels is still allowed.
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
    // Reached by pages that are too large or opaque throughout; only the former have a note to
    // add.
    settled.flattened = reopen(false, settled.error);
    if (settled.flattened && !settled.note.empty())
        settled.flattened = std::make_unique<NotedPage>(std::move(settled.flattened), settled.note);
    return settled;
}

}  // namespace page_alpha
