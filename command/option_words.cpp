/*
 * Converts resolution to metric and derives PDF output paths from input names.
 */
#include "command/option_words.h"

#include "command/settings.h"

namespace command {

// Adding 127, half the divisor, rounds to nearest: 72 gives 2835, not 2834.
int32_t pixels_per_meter(uint32_t dotsPerInch) {
    // 1 inch = 0.0254 m.
    return static_cast<int32_t>((static_cast<uint64_t>(dotsPerInch) * 10000 + 127) / 254);
}

std::string each_output_name(const std::string& directory, const std::string& input) {
    std::string name = input == kStandardStream ? "stdin" : input;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // A leading dot is no extension: ".scan" stays whole, "a.tar.gz" becomes "a.tar".
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    // Empty when the input ends in a slash.
    if (name.empty()) name = "page";
    std::string folder = directory;
    if (folder.back() != '/') folder += '/';
    return folder + name + ".pdf";
}

}  // namespace command
