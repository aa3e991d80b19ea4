// What the words of two options become: --dpi a bitmap header's resolution,
// --each an output's name for each input.
#pragma once

#include <cstdint>
#include <string>

namespace command {

// Dots per inch as the bitmap header's pixels per metre, rounded.
int32_t pixels_per_meter(uint32_t dotsPerInch);

// The output that --each gives `input` in `directory`.
std::string each_output_name(const std::string& directory, const std::string& input);

}  // namespace command
