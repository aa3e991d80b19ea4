#include "command/page_coding.h"

#include <cstring>

namespace command {
namespace {

// A colour table of gray levels in order, as gray inputs get: its index bytes are
// samples that row filters suit.
bool gray_levels(const std::vector<RGBQUAD>& palette) {
    for (size_t i = 0; i < palette.size(); ++i) {
        const RGBQUAD& c = palette[i];
        if (c.rgbRed != c.rgbGreen || c.rgbGreen != c.rgbBlue) return false;
        if (i > 0 && c.rgbRed < palette[i - 1].rgbRed) return false;
    }
    return !palette.empty();
}

// A coding asked by -c that the page's depth can have. One it cannot (G4 for a
// colour page) is not asked of this page: the page gets what it gets without
// -c, never the plug-in's default for its depth, which is JPEG for colour.
bool coding_asked(const Settings& settings, uint16_t bits) {
    if (settings.compress.empty()) return false;
    const uint32_t asked = requested_compression(settings.compress.c_str());
    return compression_for_depth(bits, asked) == asked;
}

// Why -c does not apply to the page, for the "added" line; empty when it does.
std::string coding_not_applied(const Settings& settings, uint16_t bits) {
    if (settings.compress.empty() || coding_asked(settings, bits)) return "";
    const uint32_t asked = requested_compression(settings.compress.c_str());
    if (depth_takes_only_flate(bits))
        return std::string("not the ") + coding_name(asked) +
               " asked for: 16-bit samples are coded by Flate only";
    if (depth_takes_only_flate_inks(bits))
        return std::string("not the ") + coding_name(asked) +
               " asked for: CMYK inks are coded by Flate only";
    for (const CodingRule& rule : kCodingRules) {
        if (rule.compression != asked) continue;
        const char* pages = rule.bilevel && !rule.indexed && !rule.colour   ? "bilevel pages"
                            : rule.colour && !rule.bilevel && !rule.indexed ? "colour pages"
                                                                            : "other pages";
        return std::string("not the ") + coding_name(asked) + " asked for: it codes " + pages +
               " only";
    }
    return "";
}

// Lossless unless the user asks for a coding (-c) or a quality: a JPEG input's
// own data is carried into the page, every other page is exact, in Group 4 when
// bilevel and Flate otherwise.
bool lossy_asked(const Settings& settings, uint16_t bits) {
    return coding_asked(settings, bits) || settings.quality;
}

// Row filters, a deflate level or the fast deflater ask for the rows coded again.
bool flate_settings_asked(const Settings& settings) {
    return settings.pngFilter != RowFilter::Auto || settings.zipLevel ||
           !settings.zipText.empty() || settings.fastDeflate || settings.zlibDeflate;
}

uint32_t requested_coding(const Settings& settings, uint16_t bits) {
    if (coding_asked(settings, bits)) return requested_compression(settings.compress.c_str());
    if (settings.quality) return kCompressionDct;
    return bits == 1 ? kCompressionG4 : kCompressionFlate;
}

// The input's profile travels with the page unless the colours were converted
// or are to be taken as they are.
void choose_profile(const Settings& settings, const reader::ImageInfo& info,
                    const PageRefusals& refusals, PageCoding& coding) {
    if (settings.keepColors || settings.toSrgb || info.iccProfile.empty()) return;
    if (refusals.profileLeftOut) {
        coding.remarks.push_back(
            "its ICC profile left out: the plug-in cannot take it for this page");
        return;
    }
    coding.sendsProfile = true;
    coding.remarks.push_back("with its ICC profile");
}

// The input's own data carried as it is, unless the plug-in refused it before:
// the remark says which.
bool carried_unless_refused(const PageRefusals& refusals, PageCoding& coding) {
    coding.remarks.insert(coding.remarks.begin(), refusals.notCarried.empty()
                                                      ? "its own data carried as it is"
                                                      : refusals.notCarried);
    return refusals.notCarried.empty();
}

// A JPEG input's own data, with its own profile when it has one (a CMYK file's
// profile describes its inks, not the converted rows).
bool carries_jpeg(const reader::ImageInfo& info, const Input& input, bool mappable,
                  const PageRefusals& refusals, PageCoding& coding) {
    std::string obstacle =
        refusals.notCarried.empty() ? jpeg_carry_obstacle(input.path, info) : refusals.notCarried;
    if (obstacle.empty() && !mappable) obstacle = "not carried: its pages come from memory";
    if (!obstacle.empty()) {
        coding.remarks.insert(coding.remarks.begin(), obstacle);
        return false;
    }
    coding.compression = kCompressionDct;
    coding.carriesJpeg = true;
    coding.remarks.insert(coding.remarks.begin(), "its own data carried as it is");
    if (!info.codedProfile.empty() && !refusals.profileLeftOut) {
        coding.sendsCodedProfile = true;
        coding.remarks.push_back("with its ICC profile");
    } else if (!info.codedProfile.empty()) {
        coding.remarks.push_back(
            "its ICC profile left out: the plug-in cannot take it for this page");
    }
    return true;
}

// Whether the page carries the input's own coded data (fax, PNG, JPEG 2000 or
// JPEG), as `coding` then says; when not, its remarks say why where it matters.
bool carries_own_data(const Settings& settings, const reader::ImageInfo& info, const Input& input,
                      const PageRefusals& refusals, PageCoding& coding) {
    const bool lossless = !lossy_asked(settings, info.header.biBitCount);
    // Standard input and pages from memory are not mapped: their rows are coded.
    const bool mappable = !input.open && input.path != kStandardStream;
    if (lossless && info.codedFax.present && mappable && refusals.notCarried.empty()) {
        coding.compression = info.codedFax.group == 4 ? kCompressionG4 : kCompressionG3;
        coding.carriesFax = true;
        coding.remarks.insert(coding.remarks.begin(), "its own data carried as it is");
        return true;
    }
    if (!refusals.notCarried.empty() && info.codedFax.present)
        coding.remarks.insert(coding.remarks.begin(), refusals.notCarried);
    // Inflating the data to check it takes less time than filtering and
    // deflating the rows again (bench/).
    if (lossless && !flate_settings_asked(settings) && info.codedPng && mappable &&
        carried_unless_refused(refusals, coding)) {
        coding.compression = kCompressionFlate;
        coding.carriesPng = true;
        return true;
    }
    if (lossless && info.codedJpx && mappable && carried_unless_refused(refusals, coding)) {
        coding.compression = 0;
        coding.carriesJpx = true;
        return true;
    }
    return lossless && std::strcmp(info.format, "JPEG") == 0 &&
           carries_jpeg(info, input, mappable, refusals, coding);
}

// A JPEG input coded again keeps its own quality unless --quality gives one.
void choose_jpeg_quality(const Settings& settings, const reader::ImageInfo& info,
                         PageCoding& coding) {
    uint32_t quality = kDefaultDctQuality;
    if (settings.quality) {
        quality = *settings.quality;
    } else if (info.jpegQuality > 0) {
        quality = static_cast<uint32_t>(info.jpegQuality);
        coding.options.quality = quality;
    }
    coding.remarks.push_back("re-coded at quality " + std::to_string(quality));
}

// The rows coded as -c or --quality ask, where the page's depth and width allow,
// else as its depth suits.
void choose_row_coding(const Settings& settings, const reader::ImageInfo& info,
                       PageCoding& coding) {
    const uint16_t bits = info.header.biBitCount;
    const uint32_t request = requested_coding(settings, bits);
    coding.compression = compression_for_depth(bits, request);
    if (!coding_asked(settings, bits)) coding.options.compress = coding_option(coding.compression);
    if (coding.compression == kCompressionDct && info.header.biWidth > kMaxDctSide) {
        coding.options.compress = coding_option(kCompressionFlate);
        coding.compression = kCompressionFlate;
        coding.remarks.push_back("not the JPEG asked for: wider than the " +
                                 std::to_string(kMaxDctSide) + " pixels of the JPEG coder");
    }
    if (coding.compression == kCompressionDct && std::strcmp(info.format, "JPEG") == 0)
        choose_jpeg_quality(settings, info, coding);
    const bool filterIndexes = settings.pngFilter == RowFilter::On ||
                               (settings.pngFilter == RowFilter::Auto && gray_levels(info.palette));
    if (coding.compression == kCompressionFlate && bits == 8 && filterIndexes)
        coding.options.grayIndexRows = true;
}

}  // namespace

const char* coding_name(uint32_t compression) {
    return coding_rule(compression).name;
}

// The coding the plug-in gives the page, and what the command adds to the run's
// options for it: the JPEG input's data carried as it is, Flate where JPEG cannot
// take the width, a JPEG input's own quality when it is coded again, and the rows
// of 8-bit Flate pages handed to libpng as gray bytes so that it filters them (the
// PDF keeps its indexed colour space; the predictors work on bytes).
PageCoding choose_page_coding(const Settings& settings, const reader::ImageInfo& info,
                              const Input& input, const PageRefusals& refusals) {
    PageCoding coding;
    choose_profile(settings, info, refusals, coding);
    const uint16_t bits = info.header.biBitCount;
    coding.options.deepSamples = depth_takes_only_flate(bits);
    coding.options.cmykSamples = depth_takes_only_flate_inks(bits);
    const std::string notApplied = coding_not_applied(settings, bits);
    if (!notApplied.empty()) coding.remarks.insert(coding.remarks.begin(), notApplied);
    if (!carries_own_data(settings, info, input, refusals, coding))
        choose_row_coding(settings, info, coding);
    return coding;
}

}  // namespace command
