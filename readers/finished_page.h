// The last steps of every format reader: the stored picture's colours converted
// to sRGB and the picture turned as its orientation tag says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/color.h"
#include "readers/image_source.h"

namespace reader {

struct PageFinish {
    // The file's ICC profile, empty without one, and what the rows hold: Bgr for
    // 24-bit rows, Gray for 8-bit gray rows. Indexed pictures convert their
    // colour table themselves (convert_palette) and pass no profile here.
    std::vector<uint8_t> profile;
    // An indexed picture's profile, of its colour table: kept on the page when
    // the colours are not converted.
    std::vector<uint8_t> tableProfile;
    SampleLayout layout = SampleLayout::Bgr;
    int orientation = 0;              // 0 or 1: as stored
    const char* orientationTag = "";  // "EXIF" or "TIFF"
    bool rowsReversed = false;        // orientation 3 or 4: the rows come bottom-up
};

// `stored` with its conversion (when `options` ask for it and there is one) and
// its orientation applied. Null with a one-line `error` when the picture would
// have to be held whole beyond the memory limit.
std::unique_ptr<ImageSource> finish_page(std::unique_ptr<ImageSource> stored,
                                         const PageFinish& finish, const ReadOptions& options,
                                         std::string& error);

// The conversion of an indexed picture's colour table by its profile; the note
// of what was done or ignored goes to `notes`.
void convert_palette_colors(const std::vector<uint8_t>& profile, const ReadOptions& options,
                            std::vector<RGBQUAD>& palette, std::vector<std::string>& notes);

}  // namespace reader
