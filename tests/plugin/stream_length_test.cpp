// Every stream's /Length is the number of bytes between the line that opens
// its data and the line end before "endstream", in files of every kind: plain,
// RC4 at 40 and 128 bits and AES-256 (whose ciphertext is longer than the data:
// a vector in front, padding behind), with colour profiles, carried JPEG, PNG
// and fax data and rows, on new and appended pages. The walk goes from the
// cross-reference sections, so it reads every object every revision wrote.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstdlib>
#include <map>

#include "portability/reference_fax.h"
#include "portability/reference_jpegs.h"
#include "portability/reference_png.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// The size of the carried data's pictures.
constexpr int32_t kCarriedWidth = 41;
constexpr int32_t kCarriedHeight = 19;

Bytes saved_profile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

Bytes gray_profile() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return saved_profile(profile);
}

// The offsets of every object that any cross-reference section names, from the
// last section back along /Prev.
std::map<long, std::vector<size_t>> object_offsets(const std::string& pdf) {
    std::map<long, std::vector<size_t>> offsets;
    const size_t last = pdf.rfind("startxref\r");
    if (last == std::string::npos) return offsets;
    size_t xref = std::strtoul(pdf.c_str() + last + 10, nullptr, 10);
    for (int sections = 0; sections < 100 && xref != 0 && pdf.compare(xref, 5, "xref\r") == 0;
         ++sections) {
        size_t at = xref + 5;
        while (at < pdf.size() && pdf.compare(at, 8, "trailer\r") != 0) {
            char* end = nullptr;
            const long first = std::strtol(pdf.c_str() + at, &end, 10);
            const long count = std::strtol(end, &end, 10);
            at = static_cast<size_t>(end - pdf.c_str()) + 1;
            for (long i = 0; i < count; ++i, at += 20)
                if (pdf.compare(at + 17, 1, "n") == 0)
                    offsets[first + i].push_back(std::strtoul(pdf.c_str() + at, nullptr, 10));
        }
        const size_t trailerEnd = pdf.find(">>", at);
        const size_t prev = pdf.find("/Prev ", at);
        xref = prev != std::string::npos && prev < trailerEnd
                   ? std::strtoul(pdf.c_str() + prev + 6, nullptr, 10)
                   : 0;
    }
    return offsets;
}

struct StreamCount {
    int streams = 0;
    int profiles = 0;
};

// Checks every stream object of `pdf`, counting them.
void expect_every_stream_length_right(const std::string& pdf, StreamCount& count) {
    const std::map<long, std::vector<size_t>> offsets = object_offsets(pdf);
    EXPECT_FALSE(offsets.empty()) << "no cross-reference section";
    // The value of a length object: "N 0 obj\r" and the number.
    const auto value_of = [&](long object) -> long {
        const auto found = offsets.find(object);
        if (found == offsets.end() || found->second.size() != 1) return -1;
        const size_t at = pdf.find("obj\r", found->second[0]);
        return at == std::string::npos ? -1 : std::strtol(pdf.c_str() + at + 4, nullptr, 10);
    };
    for (const auto& [object, places] : offsets) {
        for (const size_t offset : places) {
            const std::string header = std::to_string(object) + " 0 obj\r";
            ASSERT_EQ(pdf.compare(offset, header.size(), header), 0) << "object " << object;
            const size_t data = pdf.find("stream\r\n", offset);
            const size_t body = pdf.find("endobj\r", offset);
            if (data == std::string::npos || data > body) continue;
            ++count.streams;
            const std::string dictionary = pdf.substr(offset, data - offset);
            if (dictionary.find("/Alternate ") != std::string::npos) ++count.profiles;
            const size_t key = dictionary.find("/Length ");
            ASSERT_NE(key, std::string::npos) << dictionary;
            char* end = nullptr;
            long length = std::strtol(dictionary.c_str() + key + 8, &end, 10);
            if (std::string(end, 5) == " 0 R\r") length = value_of(length);
            const size_t start = data + 8;
            const size_t close = pdf.find("\rendstream\r", start);
            ASSERT_NE(close, std::string::npos);
            EXPECT_EQ(length, static_cast<long>(close - start))
                << "object " << object << ": " << dictionary;
        }
    }
}

struct Kind {
    const char* name;
    const char* key;  // the owner password's option, or none
};
const Kind kKinds[] = {{"plain", nullptr},
                       {"rc4_40", "ENCRYPT_40"},
                       {"rc4_128", "ENCRYPT_128"},
                       {"aes256", "ENCRYPT_AES256"}};

// The pages of one document, in the order they are written: the first makes
// the file, each further one is appended.
struct Page {
    const char* name;
    uint16_t bits;
    const char* carriedKey;  // "JPEG_DATA", "CCITT_DATA", "PNG_DATA" or none: rows
    const uint8_t* carried;
    size_t carriedLength;
    int profile;  // 0 none, 1 RGB, 3 gray
};
const Page kPages[] = {
    {"indexed rows, RGB profile", 8, nullptr, nullptr, 0, 1},
    {"carried JPEG, RGB profile", 24, "JPEG_DATA", reference_set::kColourJpeg,
     sizeof reference_set::kColourJpeg, 1},
    {"carried PNG, RGB profile", 24, "PNG_DATA", reference_set::kRgbIdat,
     sizeof reference_set::kRgbIdat, 1},
    {"carried fax, gray profile", 1, "CCITT_DATA", reference_set::kGroup4Strip,
     sizeof reference_set::kGroup4Strip, 3},
    {"carried gray JPEG", 8, "JPEG_DATA", reference_set::kGrayJpeg, sizeof reference_set::kGrayJpeg,
     0},
    {"rgb rows, DCT", 24, nullptr, nullptr, 0, 0},
    {"bilevel rows, gray profile", 1, nullptr, nullptr, 0, 3},
};

TEST(StreamLength, EveryStreamOfEveryKindOfFileIsAsLongAsItsLengthSays) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    const Bytes rgbProfile = saved_profile(srgb);
    const Bytes grayProfile = gray_profile();
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const std::string pdf = dir.file("doc.pdf");
        int profiles = 0;
        for (const Page& page : kPages) {
            SCOPED_TRACE(page.name);
            host::Options options;
            if (kind.key != nullptr) options.text(kind.key, "owner").text("ENCRYPT_USER", "user");
            options.text("TITLE", "Lengths");
            const Bytes& profile = page.profile == 3 ? grayProfile : rgbProfile;
            if (page.profile != 0) {
                options.borrowed("ICC_PROFILE", 0, profile.data(),
                                 static_cast<uint32_t>(profile.size()));
                ++profiles;
            }
            if (page.carriedKey != nullptr) {
                options.borrowed(page.carriedKey, 0, page.carried,
                                 static_cast<uint32_t>(page.carriedLength));
                const RGBQUAD black{0, 0, 0, 0}, white{255, 255, 255, 0};
                host::BitmapInfo bitmap(
                    kCarriedWidth, kCarriedHeight, page.bits,
                    page.bits == 1 ? std::vector<RGBQUAD>{black, white} : std::vector<RGBQUAD>{});
                host::ExportRequest request;
                request.path = pdf;
                request.bitmap = &bitmap;
                request.options = &options;
                expect_export_done(host::run_export(plugin(), request), pdf);
            } else {
                TestImage image = page.bits == 8
                                      ? random_image(23, 11, 8, 256, 3)
                                      : random_image(23, 11, page.bits, page.bits == 1 ? 2 : 0, 3);
                expect_export_done(export_image(plugin(), pdf, image, &options, 4), pdf);
            }
        }
        StreamCount count;
        expect_every_stream_length_right(read_file(pdf), count);
        // A content stream and an image stream a page, and the profiles.
        EXPECT_EQ(count.streams, 2 * static_cast<int>(std::size(kPages)) + profiles);
        EXPECT_EQ(count.profiles, profiles);

        // qpdf reads every stream and says nothing about any of them.
        const CommandResult check = qpdf_check(pdf, kind.key != nullptr ? "user" : "");
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
        // Nor does mupdf, which decrypts every object it finds. (It does find
        // the encryption dictionaries of earlier revisions, which every update
        // leaves in place, and says their strings do not decrypt as AES
        // strings: they are not meant to.)
        const CommandResult cleaned =
            run_command("mutool clean -d" + std::string(kind.key != nullptr ? " -p user " : " ") +
                        quoted(pdf) + " " + quoted(dir.file("clean.pdf")));
        EXPECT_EQ(cleaned.status, 0) << cleaned.output;
        EXPECT_EQ(cleaned.output.find("Length"), std::string::npos) << cleaned.output;
        EXPECT_EQ(cleaned.output.find("endstream"), std::string::npos) << cleaned.output;
    }
}

}  // namespace
