// JPEG data made and decoded by libjpeg, for the tests of pages that carry it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace testing_support {

// The data libjpeg codes of `samples` (top-down, `components` interleaved a
// pixel, in the colour space `space`): its defaults, then what `setup` sets.
std::string libjpeg_data(int32_t width, int32_t height, int components, J_COLOR_SPACE space,
                         const std::vector<uint8_t>& samples,
                         const std::function<void(jpeg_compress_struct&)>& setup = {});

// The data's samples as libjpeg decodes them into `space`, top-down, its
// warnings about bytes between markers unsaid. `adobeMarker`, when given, tells
// whether the data has an Adobe marker.
std::vector<uint8_t> libjpeg_samples(const std::string& jpeg, J_COLOR_SPACE space,
                                     bool* adobeMarker = nullptr);

}  // namespace testing_support
