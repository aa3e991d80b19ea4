// GIF through giflib, one frame at a time. Every frame is a page, composed on
// the logical screen as a viewer shows it: the frames before it drawn where
// their offsets place them (cut at the screen's edges), each disposed of as its
// graphic control block says (left, cleared to transparent, or the screen put
// back as it was before it). Where ReadOptions keep alpha, a page with
// transparent pixels keeps the screen's alpha (0 or 255) beside its colours
// (black where nothing was drawn); else they are laid over white. A page of at
// most 256 colours is 8-bit indexed; a frame that covers the whole screen
// without a transparent pixel keeps its own indices and colour table as they
// are. Other pages are 24-bit.
//
// The file is read twice: once as it is opened, to know every page's colours
// (and so its header) and to refuse a damaged file before any page is written,
// then again as the pages are read, so that no more than the screen is held
// however many frames there are.
#include "readers/read_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "readers/deferred_libraries.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

constexpr const char* kFormat = "GIF";
// Pixels a byte of LZW data may decode to: a 12-bit code stands for at most
// 4,096 pixels, so that a byte and a half of data never make more.
constexpr uint64_t kGifPixelsPerByte = 4096;
// Frames of one file; real animations have hundreds.
constexpr uint32_t kMaxGifFrames = 65535;
// A pixel of the screen: 0xAARRGGBB, alpha 0 (nothing drawn yet or cleared) or 255.
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kTransparent = 0;

struct GifCloser {
    void operator()(GifFileType* file) const {
        int ignored = 0;
        gif().DGifCloseFile(file, &ignored);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// The file behind giflib's reads, and where they stopped.
struct GifInput {
    FilePtr file;
    uint64_t position = 0;
    bool ended = false;  // a read found the end of the file
    bool failed = false;
};

int read_from_file(GifFileType* gif, GifByteType* buffer, int count) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    if (count <= 0) return 0;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(count), input->file.get());
    input->position += got;
    if (got < static_cast<size_t>(count)) {
        if (std::ferror(input->file.get()) != 0)
            input->failed = true;
        else
            input->ended = true;
    }
    return static_cast<int>(got);
}

// Where the rows of an interlaced frame go: the n-th row of the file is in the
// first pass every 8th row from 0, then every 8th from 4, every 4th from 2,
// every 2nd from 1.
uint32_t interlaced_row(uint32_t n, uint32_t height) {
    const uint32_t first = (height + 7) / 8;
    if (n < first) return n * 8;
    n -= first;
    const uint32_t second = (height + 3) / 8;
    if (n < second) return 4 + n * 8;
    n -= second;
    const uint32_t third = (height + 1) / 4;
    if (n < third) return 2 + n * 4;
    n -= third;
    return 1 + n * 2;
}

// What one composed frame shows, as the page takes it.
struct FrameLook {
    // The frame covers the screen with its own colours: its indices and colour
    // table are the page's.
    bool ownIndices = false;
    std::vector<RGBQUAD> ownTable;
};

// The logical screen with the frames drawn on it one after another.
class GifScreen {
public:
    GifScreen(FilePtr file, int64_t fileLength) : fileLength_(fileLength) {
        input_.file = std::move(file);
    }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t frames_composed() const { return composed_; }
    const std::vector<uint32_t>& pixels() const { return pixels_; }
    const std::vector<uint8_t>& indices() const { return indices_; }
    const FrameLook& look() const { return look_; }

    // Opens the file from its start, with a clear screen.
    bool start(std::string& error) {
        gif_.reset();
        if (!seek_to(input_.file.get(), 0)) {
            error = std::string("cannot read the file: ") + std::strerror(errno);
            return false;
        }
        input_.position = 0;
        input_.ended = input_.failed = false;
        int code = 0;
        gif_.reset(gif().DGifOpen(&input_, read_from_file, &code));
        if (!gif_) {
            error = failure(code);
            return false;
        }
        if (width_ == 0) {
            width_ = static_cast<uint32_t>(std::max(gif_->SWidth, 0));
            height_ = static_cast<uint32_t>(std::max(gif_->SHeight, 0));
            if (!check_image_size(kFormat, width_, height_, 24, error)) return false;
            // The screen, the screen a frame may put back, and the indices of a frame.
            const uint64_t pixels = uint64_t{width_} * height_;
            if (!check_buffered_size(kFormat, pixels * 9, error)) return false;
        }
        pixels_.assign(static_cast<size_t>(width_) * height_, kTransparent);
        saved_.clear();
        composed_ = 0;
        spent_ = 0;
        disposal_ = DISPOSAL_UNSPECIFIED;
        return true;
    }

    // Draws the next frame; false at the end of the file (`error` empty) or on
    // a fault (`error` says which).
    bool compose_next(std::string& error) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSAL_UNSPECIFIED;
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (gif().DGifGetRecordType(gif_.get(), &type) == GIF_ERROR) {
                error = failure(gif_->Error);
                return false;
            }
            if (type == TERMINATE_RECORD_TYPE) return false;
            if (type == EXTENSION_RECORD_TYPE) {
                if (!read_extension(control, error)) return false;
                continue;
            }
            if (type != IMAGE_DESC_RECORD_TYPE) {
                error = "bad GIF file: unknown record";
                return false;
            }
            if (composed_ == kMaxGifFrames) {
                error = "GIF file of more than " + std::to_string(kMaxGifFrames) + " frames";
                return false;
            }
            return draw_frame(control, error);
        }
    }

private:
    bool read_extension(GraphicsControlBlock& control, std::string& error) {
        int code = 0;
        GifByteType* block = nullptr;
        if (gif().DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) {
            error = failure(gif_->Error);
            return false;
        }
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
            gif().DGifExtensionToGCB(block[0], block + 1, &control) == GIF_ERROR) {
            error = "bad GIF file: a graphic control block of " + std::to_string(block[0]) +
                    " bytes, not 4";
            return false;
        }
        while (block != nullptr) {
            if (gif().DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) {
                error = failure(gif_->Error);
                return false;
            }
        }
        return true;
    }

    // The frame before is disposed of as it asked only now, once it has been shown.
    void dispose_of_previous() {
        if (disposal_ == DISPOSE_BACKGROUND) {
            // Viewers clear to transparent, not to the background colour.
            for (uint32_t y = area_.top; y < area_.bottom; ++y)
                std::fill_n(
                    pixels_.begin() + static_cast<std::ptrdiff_t>(size_t{y} * width_ + area_.left),
                    area_.right - area_.left, kTransparent);
        } else if (disposal_ == DISPOSE_PREVIOUS && !saved_.empty()) {
            pixels_ = saved_;
        }
    }

    bool draw_frame(const GraphicsControlBlock& control, std::string& error) {
        if (gif().DGifGetImageHeader(gif_.get()) == GIF_ERROR) {
            error = failure(gif_->Error);
            return false;
        }
        const GifImageDesc& image = gif_->Image;
        const uint32_t frame = composed_ + 1;
        const auto left = static_cast<uint32_t>(std::max(image.Left, 0));
        const auto top = static_cast<uint32_t>(std::max(image.Top, 0));
        const auto width = static_cast<uint32_t>(std::max(image.Width, 0));
        const auto height = static_cast<uint32_t>(std::max(image.Height, 0));
        if (width == 0 || height == 0) {
            error = "bad GIF file: frame " + std::to_string(frame) + " has no pixels";
            return false;
        }
        const ColorMapObject* map = image.ColorMap != nullptr ? image.ColorMap : gif_->SColorMap;
        if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0) {
            error = "bad GIF file: frame " + std::to_string(frame) + " has no colour table";
            return false;
        }
        // The frame's pixels and the page composed of them, before any is decoded.
        const uint64_t work = uint64_t{width} * height + uint64_t{width_} * height_ * 3;
        spent_ += work;
        const DecodeBudget budget(fileLength_, kGifPixelsPerByte);
        if (!budget.covers(spent_)) {
            error = "GIF frame " + std::to_string(frame) + " of " + std::to_string(width) + " by " +
                    std::to_string(height) + " pixels on a screen of " + std::to_string(width_) +
                    " by " + std::to_string(height_) + ": " + std::to_string(spent_ >> 20) +
                    " MiB of pixels decoded and composed up to it " + "in a file of " +
                    std::to_string(budget.fileBytes) + " bytes, more than the " +
                    std::to_string(budget.allowed >> 20) + " MiB such a file may decode to (" +
                    std::to_string(kFreeDecodedBytes >> 20) + " MiB and " +
                    std::to_string(kGifPixelsPerByte) + " a byte; refused as a decoding bomb)";
            return false;
        }
        dispose_of_previous();
        disposal_ = control.DisposalMode;
        if (disposal_ == DISPOSE_PREVIOUS) saved_ = pixels_;
        area_.left = std::min(left, width_);
        area_.top = std::min(top, height_);
        area_.right = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} + width, width_));
        area_.bottom = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{top} + height, height_));

        const bool coversScreen = left == 0 && top == 0 && width >= width_ && height >= height_;
        look_ = FrameLook{};
        look_.ownIndices = coversScreen;
        if (coversScreen) indices_.resize(pixels_.size());
        line_.resize(width);
        const int transparent = control.TransparentColor;
        for (uint32_t n = 0; n < height; ++n) {
            if (gif().DGifGetLine(gif_.get(), line_.data(), static_cast<int>(width)) == GIF_ERROR) {
                error = failure(gif_->Error) + " (frame " + std::to_string(frame) + ")";
                return false;
            }
            const uint32_t y = top + (image.Interlace ? interlaced_row(n, height) : n);
            if (y >= height_) continue;
            uint32_t* row = pixels_.data() + static_cast<size_t>(y) * width_;
            for (uint32_t x = area_.left; x < area_.right; ++x) {
                const int index = line_[x - left];
                if (index == transparent) {
                    look_.ownIndices = false;
                    continue;
                }
                if (index >= map->ColorCount) {  // drawn black, as viewers do
                    look_.ownIndices = false;
                    row[x] = kOpaque;
                    continue;
                }
                const GifColorType& color = map->Colors[index];
                row[x] =
                    kOpaque | uint32_t{color.Red} << 16 | uint32_t{color.Green} << 8 | color.Blue;
            }
            if (coversScreen)
                std::memcpy(indices_.data() + static_cast<size_t>(y) * width_, line_.data(),
                            width_);
        }
        if (look_.ownIndices) {
            for (int i = 0; i < map->ColorCount && i < 256; ++i)
                look_.ownTable.push_back(
                    make_color(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue));
        }
        ++composed_;
        return true;
    }

    std::string failure(int code) const {
        if (input_.failed) return std::string("cannot read the file: ") + std::strerror(errno);
        if (input_.ended)
            return "truncated GIF: the file ends after " + std::to_string(input_.position) +
                   " bytes";
        const char* text = gif().GifErrorString(code);
        return std::string("bad GIF file: ") + (text != nullptr ? text : "unknown error");
    }

    struct Area {
        uint32_t left = 0, top = 0, right = 0, bottom = 0;
    };

    GifInput input_;
    int64_t fileLength_;
    GifPtr gif_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<uint32_t> pixels_;
    std::vector<uint32_t> saved_;
    std::vector<uint8_t> indices_;
    std::vector<GifPixelType> line_;
    FrameLook look_;
    Area area_;
    int disposal_ = DISPOSAL_UNSPECIFIED;
    uint32_t composed_ = 0;
    uint64_t spent_ = 0;
};

// A screen pixel as the page shows it, as 0xRRGGBB: as it is where its alpha
// goes beside it, else over white.
uint32_t shown(uint32_t pixel, bool keepAlpha) {
    if (keepAlpha) return pixel & 0xFFFFFFu;
    const uint32_t alpha = pixel >> 24;
    return uint32_t{over_white((pixel >> 16) & 0xFF, alpha)} << 16 |
           uint32_t{over_white((pixel >> 8) & 0xFF, alpha)} << 8 | over_white(pixel & 0xFF, alpha);
}

// How a page's rows are made from the screen.
enum class PageMode { OwnIndices, Indexed, Rgb };

struct PageLayout {
    PageMode mode = PageMode::Rgb;
    std::vector<uint32_t> colors;  // Indexed: the colours shown, sorted
    std::vector<RGBQUAD> table;    // OwnIndices and Indexed: the colour table
    bool alpha = false;            // the screen's alpha goes beside the rows
};

// The colours a composed frame shows, up to 257 of them.
class ColorCount {
public:
    ColorCount() : seen_(size_t{1} << 18) {}

    // The colours of `pixels` sorted, or more than 256 of them unsorted.
    std::vector<uint32_t> colors_of(const std::vector<uint32_t>& pixels, bool keepAlpha) {
        found_.clear();
        for (uint32_t pixel : pixels) {
            const uint32_t color = shown(pixel, keepAlpha);
            uint64_t& word = seen_[color >> 6];
            const uint64_t bit = uint64_t{1} << (color & 63);
            if ((word & bit) != 0) continue;
            word |= bit;
            found_.push_back(color);
            if (found_.size() > 256) break;
        }
        for (uint32_t color : found_) seen_[color >> 6] = 0;
        if (found_.size() <= 256) std::sort(found_.begin(), found_.end());
        return found_;
    }

private:
    std::vector<uint64_t> seen_;  // one bit for each of 2^24 colours
    std::vector<uint32_t> found_;
};

PageLayout layout_of(const GifScreen& screen, ColorCount& count, bool keepAlpha) {
    PageLayout layout;
    // A frame that covers the screen without a transparent pixel is opaque.
    if (screen.look().ownIndices) {
        layout.mode = PageMode::OwnIndices;
        layout.table = screen.look().ownTable;
        return layout;
    }
    layout.alpha = keepAlpha && std::any_of(screen.pixels().begin(), screen.pixels().end(),
                                            [](uint32_t pixel) { return pixel < kOpaque; });
    layout.colors = count.colors_of(screen.pixels(), layout.alpha);
    if (layout.colors.size() > 256) {
        layout.colors.clear();
        return layout;
    }
    layout.mode = PageMode::Indexed;
    for (uint32_t color : layout.colors)
        layout.table.push_back(make_color(static_cast<uint8_t>(color >> 16),
                                          static_cast<uint8_t>(color >> 8),
                                          static_cast<uint8_t>(color)));
    return layout;
}

// One frame of the file as a page; the pages of a file share its screen, which
// is brought to their frame when they are first read.
class GifPage : public ImageSource {
public:
    GifPage(ImageInfo info, std::shared_ptr<GifScreen> screen, uint32_t frame, PageLayout layout)
        : ImageSource(std::move(info)),
          screen_(std::move(screen)),
          frame_(frame),
          layout_(std::move(layout)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!bring_screen_to_frame(error)) return false;
        const uint32_t width = screen_->width();
        for (uint32_t i = 0; i < rowCount; ++i) {
            const size_t start = static_cast<size_t>(next_row() + i) * width;
            uint8_t* target = destination + rowStride * i;
            switch (layout_.mode) {
                case PageMode::OwnIndices:
                    std::memcpy(target, screen_->indices().data() + start, width);
                    break;
                case PageMode::Indexed:
                    index_row(screen_->pixels().data() + start, width, target);
                    break;
                case PageMode::Rgb:
                    bgr_row(screen_->pixels().data() + start, width, target);
                    break;
            }
            const AlphaRows alpha = alpha_rows();
            if (alpha.data != nullptr) {
                const uint32_t* pixels = screen_->pixels().data() + start;
                uint8_t* alphaRow = alpha.data + alpha.stride * i;
                for (uint32_t x = 0; x < width; ++x)
                    alphaRow[x] = static_cast<uint8_t>(pixels[x] >> 24);
            }
        }
        return true;
    }

private:
    bool bring_screen_to_frame(std::string& error) {
        if (screen_->frames_composed() == frame_ + 1) return true;
        if (screen_->frames_composed() > frame_ && !screen_->start(error)) return false;
        while (screen_->frames_composed() <= frame_) {
            if (!screen_->compose_next(error)) {
                if (error.empty()) error = "the GIF file changed while it was read";
                return false;
            }
        }
        return true;
    }

    void index_row(const uint32_t* pixels, uint32_t width, uint8_t* target) const {
        const std::vector<uint32_t>& colors = layout_.colors;
        for (uint32_t x = 0; x < width; ++x) {
            const auto at =
                std::lower_bound(colors.begin(), colors.end(), shown(pixels[x], layout_.alpha));
            target[x] = at == colors.end() ? 0 : static_cast<uint8_t>(at - colors.begin());
        }
    }

    void bgr_row(const uint32_t* pixels, uint32_t width, uint8_t* target) const {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t color = shown(pixels[x], layout_.alpha);
            target[3 * x] = static_cast<uint8_t>(color);
            target[3 * x + 1] = static_cast<uint8_t>(color >> 8);
            target[3 * x + 2] = static_cast<uint8_t>(color >> 16);
        }
    }

    std::shared_ptr<GifScreen> screen_;
    uint32_t frame_;
    PageLayout layout_;
};

}  // namespace

Pages open_gif(FilePtr file, const ReadOptions& options, std::string& error) {
    if (gif_calls(error) == nullptr) return {};
    const int64_t length = file_length(file.get());
    auto screen = std::make_shared<GifScreen>(std::move(file), length);
    if (!screen->start(error)) return {};
    // Every frame is composed once now: a damaged file yields no page, and every
    // page's colours are known before its header is handed on.
    std::vector<PageLayout> layouts;
    ColorCount count;
    while (!(options.firstFrame && layouts.size() == 1)) {
        if (!screen->compose_next(error)) {
            if (!error.empty()) return {};
            break;
        }
        layouts.push_back(layout_of(*screen, count, options.keepAlpha));
    }
    if (layouts.empty()) {
        error = "GIF file without an image";
        return {};
    }
    Pages pages;
    for (uint32_t frame = 0; frame < layouts.size(); ++frame) {
        PageLayout& layout = layouts[frame];
        const bool indexed = layout.mode != PageMode::Rgb;
        std::vector<RGBQUAD> table = indexed ? layout.table : std::vector<RGBQUAD>{};
        ImageInfo info = make_image_info(kFormat, screen->width(), screen->height(),
                                         indexed ? 8 : 24, std::move(table), 0, 0);
        info.alpha = layout.alpha;
        pages.push_back(
            std::make_unique<GifPage>(std::move(info), screen, frame, std::move(layout)));
    }
    return pages;
}

}  // namespace reader
