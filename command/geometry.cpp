#include "command/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "vr8pdf/geometry_limits.h"

namespace command {
namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;

struct Unit {
    const char* name;
    double points;
};
const Unit kUnits[] = {{"pt", 1.0}, {"mm", kPointsPerMm}, {"cm", 10 * kPointsPerMm}, {"in", 72.0}};

// Paper sizes in millimetres (ISO 216) or inches (the North American ones).
struct Paper {
    const char* name;
    double width, height;
    double unit;  // points per unit of width and height
};
const Paper kPapers[] = {
    {"A0", 841, 1189, kPointsPerMm}, {"A1", 594, 841, kPointsPerMm}, {"A2", 420, 594, kPointsPerMm},
    {"A3", 297, 420, kPointsPerMm},  {"A4", 210, 297, kPointsPerMm}, {"A5", 148, 210, kPointsPerMm},
    {"A6", 105, 148, kPointsPerMm},  {"B4", 250, 353, kPointsPerMm}, {"B5", 176, 250, kPointsPerMm},
    {"Letter", 8.5, 11, 72.0},       {"Legal", 8.5, 14, 72.0},       {"Tabloid", 11, 17, 72.0},
};

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Lengths as the plug-in takes them: ten-thousandths of a point. A length
// beyond the bound (or not a number) comes out just beyond it, so that callers
// only ever compare whole numbers.
int64_t to_units(double points) {
    const double units = points * static_cast<double>(kGeometryUnitsPerPoint);
    if (!(units <= static_cast<double>(kMaxGeometryUnits))) return kMaxGeometryUnits + 1;
    if (units < -static_cast<double>(kMaxGeometryUnits)) return -kMaxGeometryUnits - 1;
    return static_cast<int64_t>(std::llround(units));
}
double from_units(int64_t units) {
    return static_cast<double>(units) / static_cast<double>(kGeometryUnitsPerPoint);
}

// A plain decimal number without sign or exponent ("12", "12.5", ".5"); no
// "nan", "inf" or "1e3", which from_chars would take. Read the same in every
// locale. Digits beyond what a double holds still make a number: the largest
// one for a whole part too long, the smallest above 0 for a fraction too fine,
// so that the limits, not the form, refuse them.
bool parse_plain_number(std::string_view text, double& number) {
    if (text.empty() || text == ".") return false;
    if (std::count(text.begin(), text.end(), '.') > 1) return false;
    for (char c : text)
        if (c != '.' && (c < '0' || c > '9')) return false;
    const auto [stop, code] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (code == std::errc::result_out_of_range) {
        const bool wholePart =
            text.substr(0, text.find('.')).find_first_not_of('0') != std::string_view::npos;
        number = wholePart ? std::numeric_limits<double>::max()
                           : std::numeric_limits<double>::denorm_min();
        return true;
    }
    return code == std::errc() && stop == text.data() + text.size() && std::isfinite(number);
}

// "12.5mm": the number and the unit's points per unit; `unit` 0 when the text
// names none.
bool split_length(std::string_view text, double& number, double& unit) {
    unit = 0;
    for (const Unit& candidate : kUnits) {
        const std::string_view name(candidate.name);
        if (text.size() > name.size() &&
            same_letters(text.substr(text.size() - name.size()), name)) {
            unit = candidate.points;
            text.remove_suffix(name.size());
            break;
        }
    }
    return parse_plain_number(text, number);
}

std::string quoted_value(std::string_view value) {
    return "'" + std::string(value) + "'";
}

// Up to `decimals` decimals, without trailing zeros, with a decimal point
// whatever the locale says (the plug-in reads these texts).
std::string trimmed(double value, int decimals) {
    char text[400];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return value < 0 ? "-huge" : "huge";
    std::string result(text, written.ptr);
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0') result.pop_back();
        if (result.back() == '.') result.pop_back();
    }
    return result == "-0" ? "0" : result;
}

const char kPageSizeForms[] =
    "A0-A6, B4, B5, Letter, Legal, Tabloid or WxH with a unit (pt, mm, cm, in), one side "
    "of which may be left out";

// A length for a message: its points, or only that it is huge.
std::string length_text(double points) {
    return points < 1e9 ? trimmed(points, 2) + " points" : "more than 10^9 points";
}

bool side_within_limits(double points, std::string_view value, std::string& error) {
    const int64_t units = to_units(points);
    if (points <= 0) {
        error = "--page-size " + quoted_value(value) + ": a side must be larger than 0";
        return false;
    }
    if (units <= 0) {
        error = "--page-size " + quoted_value(value) +
                ": a side is too small: PDF writes lengths in ten-thousandths of a point";
        return false;
    }
    if (units > kMaxGeometryUnits) {
        error = "--page-size " + quoted_value(value) + ": a side of " + length_text(points) +
                " is too large: beyond PDF's limit of " + std::to_string(kMaxPageSidePoints);
        return false;
    }
    return true;
}

struct Area {
    double width, height;
};

// What the picture is drawn at inside `area`, from its size `natural`.
Area fitted_size(FitMode fit, Area natural, Area area) {
    const double sx = area.width / natural.width, sy = area.height / natural.height;
    double scale = 1;
    switch (fit) {
        case FitMode::Exact:
            return area;
        case FitMode::Into:
            scale = std::min(sx, sy);
            break;
        case FitMode::Fill:
            scale = std::max(sx, sy);
            break;
        case FitMode::Shrink:
            scale = std::min(1.0, std::min(sx, sy));
            break;
        case FitMode::Enlarge:
            scale = std::max(1.0, std::min(sx, sy));
            break;
    }
    return {natural.width * scale, natural.height * scale};
}

// A resolution as the page takes it, in dots per inch across and down.
struct Resolution {
    double x, y;
};

// "300 dpi", "204 x 196 dpi".
std::string resolution_text(Resolution r) {
    if (r.x == r.y) return trimmed(r.x, 2) + " dpi";
    return trimmed(r.x, 2) + " x " + trimmed(r.y, 2) + " dpi";
}

// A file's resolution is believed only within what --dpi may say: beyond it
// (a fraction of a dot or millions per inch) it is the writer's mistake, and the
// page is made at 72 dpi with a note. Within it, as the plug-in derives it: at
// least 72 dpi.
Resolution page_resolution(const BITMAPINFOHEADER& header, std::vector<std::string>& notes) {
    constexpr double kInchesPerMeter = 0.0254;
    const double given[2] = {header.biXPelsPerMeter * kInchesPerMeter,
                             header.biYPelsPerMeter * kInchesPerMeter};
    bool believed = true;
    for (int i = 0; i < 2; ++i) {
        const bool stated = (i == 0 ? header.biXPelsPerMeter : header.biYPelsPerMeter) != 0;
        if (stated && (given[i] < kMinDotsPerInch - 0.5 || given[i] >= kMaxDotsPerInch + 0.5))
            believed = false;
    }
    if (!believed) {
        notes.push_back("its resolution of " + resolution_text({given[0], given[1]}) +
                        " taken as 72 dpi: a file's resolution is " +
                        std::to_string(kMinDotsPerInch) + " to " + std::to_string(kMaxDotsPerInch) +
                        " dpi");
        return {72, 72};
    }
    return {static_cast<double>(dots_per_inch(header.biXPelsPerMeter)),
            static_cast<double>(dots_per_inch(header.biYPelsPerMeter))};
}

// The picture's size in points at `resolution` made `scale` times larger: exact,
// or truncated to whole points as the plug-in's own page. A scaled size is a
// hair above its whole points when it is meant to land on them.
Area natural_size(const BITMAPINFOHEADER& header, Resolution resolution, double scale,
                  bool wholePoints) {
    const double width =
        static_cast<double>(static_cast<int64_t>(header.biWidth) * 72) / resolution.x * scale;
    const double height =
        static_cast<double>(static_cast<int64_t>(header.biHeight) * 72) / resolution.y * scale;
    const double hair = scale != 1 ? 1e-9 : 0;
    if (wholePoints) return {std::trunc(width + hair), std::trunc(height + hair)};
    return {width, height};
}

// The factor that brings a page of the picture's own size plus the margins to
// kMinPageSidePoints..kMaxPageSidePoints on both sides, as close to 1 as it can
// be. A picture too long for its width to make both (more than 4800:1) gets the
// factor its long side needs, and its short side is made up by the page. False
// when the margins alone fill the largest page.
bool picture_scale(Area natural, double marginX, double marginY, double& scale,
                   std::string& error) {
    const double sides[2] = {natural.width, natural.height}, margins[2] = {marginX, marginY};
    double least = 0, most = std::numeric_limits<double>::max();
    for (int i = 0; i < 2; ++i) {
        const double room = static_cast<double>(kMaxPageSidePoints) - 2 * margins[i];
        if (room <= 0) {
            error =
                "the margins are too large: they leave no room for the picture on a page side of "
                "at most " +
                std::to_string(kMaxPageSidePoints) + " points";
            return false;
        }
        most = std::min(most, room / sides[i]);
        const double wanted = kMinPageSidePoints - 2 * margins[i];
        if (wanted > 0) least = std::max(least, wanted / sides[i]);
    }
    scale = 1;
    if (most < 1)
        scale = most;
    else if (least > 1)
        scale = std::min(least, most);
    return true;
}

bool is_landscape(Area a) {
    return a.width > a.height;
}
bool is_portrait(Area a) {
    return a.width < a.height;
}

// Every length rounded as the plug-in writes it, and checked against its limits.
bool round_to_limits(PagePlan& plan, std::string& error) {
    for (double* side : {&plan.boxWidth, &plan.boxHeight, &plan.imageWidth, &plan.imageHeight}) {
        const int64_t units = to_units(*side);
        if (units <= 0 || units > kMaxGeometryUnits) {
            error = "the page would be " + trimmed(plan.boxWidth, 2) + " x " +
                    trimmed(plan.boxHeight, 2) + " points with the picture drawn " +
                    trimmed(plan.imageWidth, 2) + " x " + trimmed(plan.imageHeight, 2) +
                    (units <= 0
                         ? ": too small to write (PDF writes lengths in ten-thousandths of a point)"
                         : ": too large: a side is at most " + std::to_string(kMaxPageSidePoints) +
                               " points");
            return false;
        }
        *side = from_units(units);
    }
    for (double* position : {&plan.imageX, &plan.imageY}) {
        const int64_t units = to_units(*position);
        if (units < -kMaxGeometryUnits || units > kMaxGeometryUnits) {
            error = "the picture would be drawn " + trimmed(*position, 2) +
                    " points from the page's edge, beyond PDF's limit of " +
                    std::to_string(kMaxPageSidePoints);
            return false;
        }
        *position = from_units(units);
    }
    return true;
}

std::string real_text(double points) {
    return trimmed(points, 4);
}

}  // namespace

bool parse_page_size(std::string_view value, PageRequest& request, std::string& error) {
    request.paperText = value;
    for (const Paper& paper : kPapers) {
        if (same_letters(value, paper.name)) {
            request.paperWidth = paper.width * paper.unit;
            request.paperHeight = paper.height * paper.unit;
            return true;
        }
    }
    const size_t cross = value.find_first_of("xX");
    double sides[2] = {0, 0}, units[2] = {0, 0};
    bool given[2] = {false, false};
    bool readable = cross != std::string_view::npos;
    if (readable) {
        const std::string_view parts[2] = {value.substr(0, cross), value.substr(cross + 1)};
        for (int i = 0; i < 2 && readable; ++i) {
            given[i] = !parts[i].empty();
            if (given[i]) readable = split_length(parts[i], sides[i], units[i]);
        }
        // One unit for both sides may stand after the second ("210x297mm").
        if (units[0] == 0) units[0] = units[1];
        if (units[1] == 0) units[1] = units[0];
        readable = readable && (given[0] || given[1]) && units[0] != 0 && units[1] != 0;
    }
    if (!readable) {
        error = std::string("--page-size takes ") + kPageSizeForms + ", not " + quoted_value(value);
        return false;
    }
    double points[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!given[i]) continue;
        points[i] = sides[i] * units[i];
        if (!side_within_limits(points[i], value, error)) return false;
    }
    request.paperWidth = points[0];
    request.paperHeight = points[1];
    return true;
}

bool parse_fit(std::string_view value, PageRequest& request, std::string& error) {
    static const std::pair<const char*, FitMode> kModes[] = {{"into", FitMode::Into},
                                                             {"fill", FitMode::Fill},
                                                             {"exact", FitMode::Exact},
                                                             {"shrink", FitMode::Shrink},
                                                             {"enlarge", FitMode::Enlarge}};
    for (const auto& [word, mode] : kModes) {
        if (value == word) {
            request.fit = mode;
            return true;
        }
    }
    error = "--fit takes into|fill|exact|shrink|enlarge, not " + quoted_value(value);
    return false;
}

bool parse_margin(std::string_view value, PageRequest& request, std::string& error) {
    request.marginText = value;
    const size_t colon = value.find(':');
    const std::string_view parts[2] = {
        value.substr(0, colon), colon == std::string_view::npos ? value : value.substr(colon + 1)};
    double margins[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        double number = 0, unit = 0;
        // A margin of 0 needs no unit.
        const bool readable = split_length(parts[i], number, unit) && (unit != 0 || number == 0);
        if (!readable || parts[i].find(':') != std::string_view::npos) {
            error = "--margin takes a length with a unit (pt, mm, cm, in), or two as H:V, not " +
                    quoted_value(value);
            return false;
        }
        margins[i] = number * (unit != 0 ? unit : 1.0);
        if (to_units(margins[i]) > kMaxGeometryUnits) {
            error = "--margin " + quoted_value(value) + " is too large: beyond PDF's limit of " +
                    std::to_string(kMaxPageSidePoints) + " points";
            return false;
        }
    }
    request.marginX = margins[0];
    request.marginY = margins[1];
    return true;
}

bool parse_rotate(std::string_view value, PageRequest& request, std::string& error) {
    if (value == "auto") {
        request.rotateMode = RotateMode::Auto;
        request.rotate = 0;
        return true;
    }
    for (int32_t degrees : {0, 90, 180, 270}) {
        if (value == std::to_string(degrees)) {
            request.rotateMode = RotateMode::Fixed;
            request.rotate = degrees;
            return true;
        }
    }
    error = "--rotate takes auto|0|90|180|270, not " + quoted_value(value);
    return false;
}

bool check_page_request(const PageRequest& request, std::string& error) {
    const double sides[2] = {request.paperWidth, request.paperHeight};
    const double margins[2] = {request.marginX, request.marginY};
    for (int i = 0; i < 2; ++i) {
        if (sides[i] > 0 && to_units(2 * margins[i]) >= to_units(sides[i])) {
            error = "--margin " + quoted_value(request.marginText) + " leaves no room on the " +
                    trimmed(sides[i], 2) + "-point " + (i == 0 ? "width" : "height") +
                    " of --page-size " + quoted_value(request.paperText) +
                    ": it must be less than half of it";
            return false;
        }
    }
    return true;
}

namespace {

// Without a paper size the page is the picture's size plus the margins; a page
// side under kMinPageSidePoints (which readers refuse or cannot show) or over
// PDF's limit is brought within them by another resolution, said in a note, and
// a side still short is made up around the picture.
bool size_page_to_picture(const PageRequest& request, const BITMAPINFOHEADER& header,
                          Resolution resolution, Area& natural, Area& paper,
                          std::vector<std::string>& notes, std::string& error) {
    double scale = 1;
    if (!picture_scale(natural_size(header, resolution, 1, false), request.marginX, request.marginY,
                       scale, error))
        return false;
    if (scale != 1) {
        natural = natural_size(header, resolution, scale, request.wholePoints);
        notes.push_back("at " + resolution_text({resolution.x / scale, resolution.y / scale}) +
                        ", not " + resolution_text(resolution) + ": a page side is " +
                        (scale > 1 ? "at least " + std::to_string(kMinPageSidePoints)
                                   : "at most " + std::to_string(kMaxPageSidePoints)) +
                        " points");
    }
    paper = {natural.width + 2 * request.marginX, natural.height + 2 * request.marginY};
    bool madeUp = false;
    for (double* side : {&paper.width, &paper.height}) {
        if (*side >= kMinPageSidePoints) continue;
        *side = kMinPageSidePoints;
        madeUp = true;
    }
    if (madeUp)
        notes.push_back("the page made up to " + std::to_string(kMinPageSidePoints) +
                        " points around it");
    return true;
}

}  // namespace

bool plan_page(const PageRequest& request, const BITMAPINFOHEADER& header, PagePlan& plan,
               std::string& error) {
    plan = {};
    const Resolution resolution = page_resolution(header, plan.notes);
    const bool resolutionRefused = !plan.notes.empty();
    Area natural = natural_size(header, resolution, 1, request.wholePoints);
    double marginX = request.marginX, marginY = request.marginY;
    Area paper{request.paperWidth, request.paperHeight};
    const bool fullPaper = paper.width > 0 && paper.height > 0;
    const bool pictureSized = paper.width == 0 && paper.height == 0;
    plan.rotate = request.rotateMode == RotateMode::Fixed ? request.rotate : 0;
    // A picture that lies the other way than the paper is laid out on the paper
    // turned, and the page turned back when shown: it fills the sheet best.
    if (request.rotateMode == RotateMode::Auto && fullPaper &&
        ((is_landscape(natural) && is_portrait(paper)) ||
         (is_portrait(natural) && is_landscape(paper)))) {
        std::swap(paper.width, paper.height);
        std::swap(marginX, marginY);
        plan.rotate = 90;
    }
    // A side left out follows the picture's aspect ratio.
    if (paper.width == 0 && paper.height > 0)
        paper.width = (paper.height - 2 * marginY) * natural.width / natural.height + 2 * marginX;
    if (paper.height == 0 && paper.width > 0)
        paper.height = (paper.width - 2 * marginX) * natural.height / natural.width + 2 * marginY;
    if (pictureSized &&
        !size_page_to_picture(request, header, resolution, natural, paper, plan.notes, error))
        return false;
    plan.boxWidth = paper.width;
    plan.boxHeight = paper.height;
    const Area area{paper.width - 2 * marginX, paper.height - 2 * marginY};
    const Area drawn = pictureSized ? natural : fitted_size(request.fit, natural, area);
    plan.imageWidth = drawn.width;
    plan.imageHeight = drawn.height;
    plan.imageX = marginX + (area.width - drawn.width) / 2;
    plan.imageY = marginY + (area.height - drawn.height) / 2;

    // Nothing asked beyond the picture's own size, and that size within the
    // limits at the file's resolution: the plug-in's page in whole points needs
    // no options.
    const bool onlyPictureSize = pictureSized && marginX == 0 && marginY == 0 && plan.rotate == 0 &&
                                 plan.notes.empty() && !resolutionRefused;
    if (onlyPictureSize && request.wholePoints) return true;
    if (!round_to_limits(plan, error)) return false;
    plan.sendOptions = true;
    return true;
}

bool turn_page(PagePlan& plan, int32_t degrees) {
    if (degrees % 90 != 0) return false;
    std::string unused;
    PagePlan turned = plan;
    turned.rotate = ((plan.rotate + degrees) % 360 + 360) % 360;
    if (!round_to_limits(turned, unused)) return false;
    turned.sendOptions = true;
    plan = turned;
    return true;
}

void add_geometry_options(const PagePlan& plan, host::Options& options) {
    if (!plan.sendOptions) return;
    options.text("PAGE_WIDTH", real_text(plan.boxWidth));
    options.text("PAGE_HEIGHT", real_text(plan.boxHeight));
    options.text("IMAGE_X", real_text(plan.imageX));
    options.text("IMAGE_Y", real_text(plan.imageY));
    options.text("IMAGE_WIDTH", real_text(plan.imageWidth));
    options.text("IMAGE_HEIGHT", real_text(plan.imageHeight));
    if (plan.rotate != 0) options.number("PAGE_ROTATE", static_cast<uint32_t>(plan.rotate));
}

std::string describe_page_size(const PagePlan& plan) {
    std::string text = trimmed(plan.boxWidth, 2) + " x " + trimmed(plan.boxHeight, 2) + " pt (" +
                       trimmed(plan.boxWidth / kPointsPerMm, 1) + " x " +
                       trimmed(plan.boxHeight / kPointsPerMm, 1) + " mm)";
    if (plan.rotate != 0) text += ", turned " + std::to_string(plan.rotate) + " degrees";
    for (const std::string& note : plan.notes) text += ", " + note;
    return text;
}

}  // namespace command
