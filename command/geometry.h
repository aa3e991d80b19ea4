// Pages as people print them: a paper size, the picture fitted into it within
// margins, and the page turned by /Rotate; without a paper size, the page is the
// picture's size from its resolution. The flags' values are checked here, and
// each page's layout becomes the plug-in's page geometry options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "vrxdl.h"

namespace command {

// The resolutions --dpi takes, and the only ones a file's own is believed within.
inline constexpr uint32_t kMinDotsPerInch = 1;
inline constexpr uint32_t kMaxDotsPerInch = 100000;
// Without a paper size no page side is made smaller: readers refuse pages of
// nearly no size, or draw nothing of them.
inline constexpr int32_t kMinPageSidePoints = 3;

enum class FitMode { Into, Fill, Exact, Shrink, Enlarge };
enum class RotateMode { Fixed, Auto };

struct PageRequest {
    // Points; 0 for a side that follows the picture's aspect ratio. Both 0: no
    // paper size, the page is the picture's size plus the margins.
    double paperWidth = 0, paperHeight = 0;
    std::string paperText;  // as given, for messages
    FitMode fit = FitMode::Into;
    double marginX = 0, marginY = 0;  // points, left and right / top and bottom
    std::string marginText;
    RotateMode rotateMode = RotateMode::Fixed;
    int32_t rotate = 0;        // degrees, with RotateMode::Fixed
    bool wholePoints = false;  // the picture's size in whole points, as the plug-in makes it
};

bool parse_page_size(std::string_view value, PageRequest& request, std::string& error);
bool parse_fit(std::string_view value, PageRequest& request, std::string& error);
bool parse_margin(std::string_view value, PageRequest& request, std::string& error);
bool parse_rotate(std::string_view value, PageRequest& request, std::string& error);
// The margins against a paper size given in full; a usage error otherwise.
bool check_page_request(const PageRequest& request, std::string& error);

// One page's layout in points.
struct PagePlan {
    bool sendOptions = false;  // false: the plug-in's own page, in whole points
    double boxWidth = 0, boxHeight = 0;
    double imageX = 0, imageY = 0, imageWidth = 0, imageHeight = 0;
    int32_t rotate = 0;
    // What the page's size was made of where it is not the picture's at its
    // resolution, for the "added" line.
    std::vector<std::string> notes;
};

// The layout of a picture whose bitmap header (size and resolution) the plug-in
// gets; false with a message when the page cannot be laid out within PDF's limits.
bool plan_page(const PageRequest& request, const BITMAPINFOHEADER& header, PagePlan& plan,
               std::string& error);
// Turns the page further by `degrees` (a multiple of 90, clockwise as shown),
// for a picture whose pixels are stored turned (an EXIF orientation kept as it
// is): its /Rotate, with the layout as planned. False when the page is beyond
// what the plug-in's options can say (a page too large for them).
bool turn_page(PagePlan& plan, int32_t degrees);
void add_geometry_options(const PagePlan& plan, host::Options& options);
// "595.28 x 841.89 pt (210 x 297 mm)", and the turn when there is one.
std::string describe_page_size(const PagePlan& plan);

}  // namespace command
