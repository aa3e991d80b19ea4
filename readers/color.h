// Colours of an input's ICC profile, and CMYK inks, turned into sRGB with Little
// CMS. Samples without a profile are taken as sRGB already. Gray pictures stay
// gray: a gray profile's tone curve is converted to sRGB's, on one channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/image_source.h"

namespace reader {

// What the samples handed to a conversion are.
enum class SampleLayout {
    Bgr,           // host rows: blue, green, red
    Gray,          // one byte a pixel
    Cmyk,          // cyan, magenta, yellow, black, 0 no ink
    InvertedCmyk,  // the same with every byte inverted (Adobe's CMYK JPEG files)
};

class ColorConversion {
public:
    virtual ~ColorConversion() = default;
    // Converts `width` pixels of `source` (as the conversion's layout says) into
    // blue-green-red rows, or gray rows for a gray layout; in place when
    // `source` is `destination` and the layouts are the same size.
    virtual void convert(const uint8_t* source, uint8_t* destination, uint32_t width) = 0;
    // A few words for the page's notes: "its Adobe RGB (1998) profile converted
    // to sRGB".
    const std::string& note() const { return note_; }

protected:
    explicit ColorConversion(std::string note) : note_(std::move(note)) {}

private:
    std::string note_;
};

// The conversion of samples in `layout` described by `profile` (an ICC profile's
// bytes, from the file) to sRGB. Null, with a note in `ignored` when the profile
// was given but cannot serve (damaged, or made for other samples), when there is
// nothing to convert: no profile, or an sRGB profile, for RGB and gray samples.
// CMYK samples always get a conversion: through their profile where it serves,
// else by the plain ink formula.
std::unique_ptr<ColorConversion> color_conversion(const std::vector<uint8_t>& profile,
                                                  SampleLayout layout, std::string& ignored);

// The CMYK conversion without any profile: red = (1 - cyan) (1 - black), and so on.
std::unique_ptr<ColorConversion> plain_ink_conversion(SampleLayout layout);

// The colour table converted by `conversion` (a Bgr one).
void convert_palette(ColorConversion& conversion, std::vector<RGBQUAD>& palette);

// A source whose rows (24-bit or gray) go through `conversion` as they are read.
std::unique_ptr<ImageSource> converted_source(std::unique_ptr<ImageSource> source,
                                              std::unique_ptr<ColorConversion> conversion);

}  // namespace reader
