/*
 * Wraps a stored picture in layers of ImageSource, each owning the one beneath and passing row
 * requests down to it. finish_page stacks them in a fixed order: colour conversion, a note on an
 * ignored profile, the kept profile, and orientation outermost. Indexed pictures have their colour
 * table converted by convert_palette_colors instead, under the same options.
 */
#include "readers/finished_page.h"

#include "readers/orientation.h"

namespace reader {
namespace {

// A note of what became of a profile that could not serve, on the page itself.
class NotedSource : public ImageSource {
public:
    // The base class is initialised before source_, so `source` is still set when info() is read
    // and is moved from only afterwards.
    NotedSource(std::unique_ptr<ImageSource> source, const std::string& note)
        : ImageSource(noted(source->info(), note)), source_(std::move(source)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        return source_->read_rows(destination, rowCount, rowStride, error, alpha_rows());
    }

private:
    // Takes the information by value, so the note is added to this page's own copy.
    static ImageInfo noted(ImageInfo info, const std::string& note) {
        info.notes.push_back(note);
        return info;
    }

    std::unique_ptr<ImageSource> source_;
};

// The profile that still describes the samples, on the page's information.
class ProfiledSource : public ImageSource {
public:
    ProfiledSource(std::unique_ptr<ImageSource> source, const std::vector<uint8_t>& profile)
        : ImageSource(profiled(source->info(), profile)), source_(std::move(source)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        return source_->read_rows(destination, rowCount, rowStride, error, alpha_rows());
    }

private:
    static ImageInfo profiled(ImageInfo info, const std::vector<uint8_t>& profile) {
        info.iccProfile = profile;
        return info;
    }

    std::unique_ptr<ImageSource> source_;
};

}  // namespace

std::unique_ptr<ImageSource> finish_page(std::unique_ptr<ImageSource> stored,
                                         const PageFinish& finish, const ReadOptions& options,
                                         std::string& error) {
    // keepProfiles wins over convertColors, because a kept profile must still describe the
    // samples.
    if (options.convertColors && !options.keepProfiles && !finish.profile.empty()) {
        std::string ignored;
        std::unique_ptr<ColorConversion> conversion =
            color_conversion(finish.profile, finish.layout, ignored);
        if (conversion) stored = converted_source(std::move(stored), std::move(conversion));
        // Not an alternative to the conversion: CMYK samples whose profile cannot serve get both
        // the plain ink conversion and this note.
        if (!ignored.empty()) stored = std::make_unique<NotedSource>(std::move(stored), ignored);
    }
    // The table's profile counts only when there is none for the rows.
    const std::vector<uint8_t>& kept =
        finish.profile.empty() ? finish.tableProfile : finish.profile;
    if (options.keepProfiles && !kept.empty())
        stored = std::make_unique<ProfiledSource>(std::move(stored), kept);
    // Passes on a null result, with `error` set, when the picture cannot be turned.
    return oriented_source(std::move(stored), finish.orientation, finish.orientationTag, error,
                           finish.rowsReversed);
}

void convert_palette_colors(const std::vector<uint8_t>& profile, const ReadOptions& options,
                            std::vector<RGBQUAD>& palette, std::vector<std::string>& notes) {
    // Leaves the palette and the notes untouched in these cases, as does an sRGB profile, which
    // yields neither a conversion nor a note.
    if (!options.convertColors || options.keepProfiles || profile.empty()) return;
    std::string ignored;
    std::unique_ptr<ColorConversion> conversion =
        color_conversion(profile, SampleLayout::Bgr, ignored);
    if (conversion) {
        convert_palette(*conversion, palette);
        notes.push_back(conversion->note());
    }
    if (!ignored.empty()) notes.push_back(ignored);
}

}  // namespace reader
