#include "readers/color.h"

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "readers/deferred_libraries.h"

namespace reader {
namespace {

// ---- Little CMS handles -----------------------------------------------------------

// Each conversion has a context of its own, so that nothing of Little CMS is
// shared between threads and its error reports go nowhere.
void ignore_lcms_error(cmsContext, cmsUInt32Number, const char*) {}

struct ContextDelete {
    void operator()(cmsContext context) const { lcms().cmsDeleteContext(context); }
};
struct ProfileClose {
    void operator()(void* profile) const {
        lcms().cmsCloseProfile(static_cast<cmsHPROFILE>(profile));
    }
};
struct TransformDelete {
    void operator()(void* transform) const {
        lcms().cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform));
    }
};
struct CurveFree {
    void operator()(cmsToneCurve* curve) const { lcms().cmsFreeToneCurve(curve); }
};
using Context = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDelete>;
using Profile = std::unique_ptr<void, ProfileClose>;
using Transform = std::unique_ptr<void, TransformDelete>;
using Curve = std::unique_ptr<cmsToneCurve, CurveFree>;

// Printable ASCII only, and not too long: the text comes from the file.
std::string profile_name(cmsHPROFILE profile) {
    char text[128] = {};
    lcms().cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text);
    std::string name;
    for (const char* c = text; *c != '\0' && name.size() < 64; ++c) {
        if (*c >= 0x20 && *c < 0x7F) name += *c;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // "... ICC Profile" reads badly before our own "profile".
    for (const char* tail : {" ICC Profile", " ICC profile", " Profile", " profile"}) {
        const size_t length = std::strlen(tail);
        if (name.size() > length && name.compare(name.size() - length, length, tail) == 0) {
            name.resize(name.size() - length);
            break;
        }
    }
    return name;
}

cmsUInt32Number lcms_format(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Bgr:
            return TYPE_BGR_8;
        case SampleLayout::Gray:
            return TYPE_GRAY_8;
        case SampleLayout::Cmyk:
            return TYPE_CMYK_8;
        case SampleLayout::InvertedCmyk:
            return TYPE_CMYK_8_REV;
    }
    return TYPE_BGR_8;
}

cmsColorSpaceSignature space_of(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Bgr:
            return cmsSigRgbData;
        case SampleLayout::Gray:
            return cmsSigGrayData;
        default:
            return cmsSigCmykData;
    }
}

size_t bytes_per_pixel(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Bgr:
            return 3;
        case SampleLayout::Gray:
            return 1;
        default:
            return 4;
    }
}

// Gray with sRGB's tone curve and white point: where gray profiles are taken to.
Profile srgb_gray_profile(cmsContext context) {
    const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    Curve curve(lcms().cmsBuildParametricToneCurve(context, 4, srgbCurve));
    if (!curve) return nullptr;
    return Profile(lcms().cmsCreateGrayProfileTHR(context, lcms().cmsD50_xyY(), curve.get()));
}

// ---- Profiles that are sRGB ---------------------------------------------------------

// Near enough to be the same colours in 8-bit samples: profiles of sRGB from
// different makers differ in the fourth decimal of a colorant and in how their
// curves are tabulated.
constexpr double kColorantTolerance = 0.002;
constexpr double kCurveTolerance = 0.5 / 255.0;

bool same_colorant(cmsHPROFILE profile, cmsHPROFILE srgb, cmsTagSignature tag) {
    const auto* given = static_cast<const cmsCIEXYZ*>(lcms().cmsReadTag(profile, tag));
    const auto* wanted = static_cast<const cmsCIEXYZ*>(lcms().cmsReadTag(srgb, tag));
    return given != nullptr && wanted != nullptr &&
           std::fabs(given->X - wanted->X) <= kColorantTolerance &&
           std::fabs(given->Y - wanted->Y) <= kColorantTolerance &&
           std::fabs(given->Z - wanted->Z) <= kColorantTolerance;
}

bool same_curve(cmsHPROFILE profile, cmsHPROFILE srgb, cmsTagSignature tag,
                cmsTagSignature srgbTag) {
    const auto* given = static_cast<const cmsToneCurve*>(lcms().cmsReadTag(profile, tag));
    const auto* wanted = static_cast<const cmsToneCurve*>(lcms().cmsReadTag(srgb, srgbTag));
    if (given == nullptr || wanted == nullptr) return false;
    for (int i = 0; i <= 255; ++i) {
        const auto x = static_cast<cmsFloat32Number>(i / 255.0);
        if (std::fabs(lcms().cmsEvalToneCurveFloat(given, x) -
                      lcms().cmsEvalToneCurveFloat(wanted, x)) > kCurveTolerance)
            return false;
    }
    return true;
}

// A profile whose conversion to sRGB would change nothing: its colorants and
// tone curves are sRGB's (a gray one: sRGB's curve). Its name says nothing: a
// linear profile may well be called "sRGB linear". Profiles of tables (LUTs)
// are converted, whatever they hold.
bool is_srgb_profile(cmsContext context, cmsHPROFILE profile, SampleLayout layout) {
    if (lcms().cmsIsMatrixShaper(profile) == 0) return false;
    if (layout == SampleLayout::Gray) {
        Profile gray = srgb_gray_profile(context);
        return gray && same_curve(profile, gray.get(), cmsSigGrayTRCTag, cmsSigGrayTRCTag);
    }
    Profile srgb(lcms().cmsCreate_sRGBProfileTHR(context));
    if (!srgb) return false;
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                          cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        if (!same_colorant(profile, srgb.get(), colorants[c]) ||
            !same_curve(profile, srgb.get(), curves[c], curves[c]))
            return false;
    }
    return true;
}

class LcmsConversion : public ColorConversion {
public:
    LcmsConversion(std::string note, Context context, Profile input, Profile output,
                   Transform transform, size_t inputBytes)
        : ColorConversion(std::move(note)),
          context_(std::move(context)),
          input_(std::move(input)),
          output_(std::move(output)),
          transform_(std::move(transform)),
          inputBytes_(inputBytes) {}

    void convert(const uint8_t* source, uint8_t* destination, uint32_t width) override {
        // Little CMS wants distinct buffers: an in-place row goes through a copy.
        if (source == destination) {
            scratch_.assign(source, source + inputBytes_ * width);
            source = scratch_.data();
        }
        lcms().cmsDoTransform(transform_.get(), source, destination, width);
    }

private:
    // The transform ends before the profiles, the profiles before the context.
    Context context_;
    Profile input_;
    Profile output_;
    Transform transform_;
    size_t inputBytes_;
    std::vector<uint8_t> scratch_;
};

uint8_t light_of_inks(uint32_t ink, uint32_t black) {
    return static_cast<uint8_t>(((255u - ink) * (255u - black) + 127u) / 255u);
}

class PlainInkConversion : public ColorConversion {
public:
    explicit PlainInkConversion(bool inverted)
        : ColorConversion("CMYK converted to RGB by a plain ink formula"),
          flip_(inverted ? 255 : 0) {}

    void convert(const uint8_t* source, uint8_t* destination, uint32_t width) override {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* inks = source + 4 * static_cast<size_t>(x);
            const uint32_t black = inks[3] ^ flip_;
            uint8_t* pixel = destination + 3 * static_cast<size_t>(x);
            pixel[0] = light_of_inks(inks[2] ^ flip_, black);
            pixel[1] = light_of_inks(inks[1] ^ flip_, black);
            pixel[2] = light_of_inks(inks[0] ^ flip_, black);
        }
    }

private:
    uint8_t flip_;
};

bool is_cmyk(SampleLayout layout) {
    return layout == SampleLayout::Cmyk || layout == SampleLayout::InvertedCmyk;
}

std::unique_ptr<ColorConversion> through_profile(const std::vector<uint8_t>& bytes,
                                                 SampleLayout layout, std::string& ignored) {
    // Without Little CMS the page keeps its samples as they are, and says so.
    std::string missing;
    if (lcms_calls(missing) == nullptr) {
        ignored = "its ICC profile ignored: " + missing;
        return nullptr;
    }
    Context context(lcms().cmsCreateContext(nullptr, nullptr));
    if (!context) return nullptr;
    lcms().cmsSetLogErrorHandlerTHR(context.get(), ignore_lcms_error);
    Profile input(lcms().cmsOpenProfileFromMemTHR(context.get(), bytes.data(),
                                                  static_cast<cmsUInt32Number>(bytes.size())));
    if (!input) {
        ignored = "its damaged ICC profile ignored";
        return nullptr;
    }
    if (lcms().cmsGetColorSpace(input.get()) != space_of(layout)) {
        ignored = "its ICC profile, made for other samples, ignored";
        return nullptr;
    }
    const std::string name = profile_name(input.get());
    if (!is_cmyk(layout) && is_srgb_profile(context.get(), input.get(), layout)) return nullptr;
    const bool gray = layout == SampleLayout::Gray;
    Profile output(gray ? srgb_gray_profile(context.get())
                        : Profile(lcms().cmsCreate_sRGBProfileTHR(context.get())));
    if (!output) return nullptr;
    const cmsUInt32Number outputFormat = gray ? TYPE_GRAY_8 : TYPE_BGR_8;
    Transform transform(lcms().cmsCreateTransformTHR(context.get(), input.get(),
                                                     lcms_format(layout), output.get(),
                                                     outputFormat, INTENT_PERCEPTUAL, 0));
    if (!transform) {
        ignored = "its ICC profile, which cannot be used, ignored";
        return nullptr;
    }
    const std::string described = name.empty() ? "ICC" : name;
    const std::string note =
        is_cmyk(layout) ? "CMYK converted to sRGB through its " + described + " profile"
                        : "its " + described + " profile converted to sRGB" + (gray ? " gray" : "");
    return std::make_unique<LcmsConversion>(note, std::move(context), std::move(input),
                                            std::move(output), std::move(transform),
                                            bytes_per_pixel(layout));
}

class ConvertedSource : public ImageSource {
public:
    ConvertedSource(std::unique_ptr<ImageSource> source,
                    std::unique_ptr<ColorConversion> conversion)
        : ImageSource(noted(source->info(), conversion->note())),
          source_(std::move(source)),
          conversion_(std::move(conversion)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!source_->read_rows(destination, rowCount, rowStride, error, alpha_rows()))
            return false;
        const auto width = static_cast<uint32_t>(info().header.biWidth);
        for (uint32_t i = 0; i < rowCount; ++i) {
            uint8_t* row = destination + rowStride * i;
            conversion_->convert(row, row, width);
        }
        return true;
    }

private:
    static ImageInfo noted(ImageInfo info, const std::string& note) {
        info.notes.push_back(note);
        return info;
    }

    std::unique_ptr<ImageSource> source_;
    std::unique_ptr<ColorConversion> conversion_;
};

}  // namespace

std::unique_ptr<ColorConversion> plain_ink_conversion(SampleLayout layout) {
    return std::make_unique<PlainInkConversion>(layout == SampleLayout::InvertedCmyk);
}

std::unique_ptr<ColorConversion> color_conversion(const std::vector<uint8_t>& profile,
                                                  SampleLayout layout, std::string& ignored) {
    std::unique_ptr<ColorConversion> conversion;
    if (!profile.empty()) conversion = through_profile(profile, layout, ignored);
    if (!conversion && is_cmyk(layout)) conversion = plain_ink_conversion(layout);
    return conversion;
}

void convert_palette(ColorConversion& conversion, std::vector<RGBQUAD>& palette) {
    for (RGBQUAD& entry : palette) {
        uint8_t bgr[3] = {entry.rgbBlue, entry.rgbGreen, entry.rgbRed};
        conversion.convert(bgr, bgr, 1);
        entry.rgbBlue = bgr[0];
        entry.rgbGreen = bgr[1];
        entry.rgbRed = bgr[2];
    }
}

std::unique_ptr<ImageSource> converted_source(std::unique_ptr<ImageSource> source,
                                              std::unique_ptr<ColorConversion> conversion) {
    if (!conversion) return source;
    return std::make_unique<ConvertedSource>(std::move(source), std::move(conversion));
}

}  // namespace reader
