// Pages whose samples are checked to the byte: what qpdf decodes of a page's
// image, pages drawn in CMYK by mupdf and Ghostscript, 16-bit samples as
// readers draw them at 8 bits, and the settings and exports that the tests of
// ink and 16-bit pages share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

// The samples of page `page`'s image (pages counted from 0) as qpdf decodes its
// stream: decrypted, inflated, the PNG row filters undone. qpdf's complaint
// when the file has no such page or image.
std::string qpdf_image_samples(const std::string& pdf, const std::string& password = "",
                               int page = 0);
// " -p 'user'" or " -sPDFPassword='user'" for a reader's command line: `flag`
// ends with its own separator. Empty without a password.
std::string password_option(const char* flag, const std::string& password);
// Bytes as a string, as qpdf's output is compared.
std::string text_of(const std::vector<uint8_t>& bytes);

// The largest and the mean difference of samples at the same place; 256 when
// the two differ in length or are empty.
int largest_sample_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
double mean_sample_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// ---- 16-bit samples ----

// Big-endian 16-bit samples, `channels` (1 or 3) a pixel, as the 8-bit RGB a
// reader draws: each sample scaled to 8 bits, rounded.
std::vector<uint8_t> eight_bit_rgb(const std::vector<uint8_t>& samples, int channels);
// Within one level, as readers scale 16 bits to 8 by a shift or by rounding.
bool within_one_level(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected);

// ---- Inks ----

// A page drawn in CMYK at 72 dpi: four samples a pixel, 0 for no ink.
struct CmykDrawing {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> inks;  // top-down
    std::string message;        // what the reader said
};
// Page `page` (counted from 1) as mupdf draws it in CMYK.
CmykDrawing mupdf_cmyk_page(const std::string& pdf, const TempDir& dir,
                            const std::string& password = "", int page = 1);
// The first page as Ghostscript draws it in CMYK.
CmykDrawing ghostscript_cmyk_page(const std::string& pdf, const TempDir& dir,
                                  const std::string& password = "");
// mupdf and Ghostscript draw the page in CMYK as `inks`, of the given size, within
// a level of their own rounding.
void expect_inks_drawn_in_cmyk(const std::string& pdf, const TempDir& dir,
                               const std::vector<uint8_t>& inks, int32_t width, int32_t height,
                               const std::string& password = "");
// poppler (as given: extracted or drawn) and pdf.js draw CMYK only as RGB, each
// with a formula of its own: against Ghostscript's RGB they agree within a few
// levels on average, where inks read the wrong way round would be a hundred
// levels away.
void expect_cmyk_drawn_as_rgb_near_ghostscript(const std::string& pdf, const TempDir& dir,
                                               const Decoded& poppler, int32_t width,
                                               int32_t height, const std::string& password = "");

// ---- Pages of every setting ----

// A page's row filter, threads or security handler, as options.
struct PageSetting {
    const char* name;
    void (*apply)(host::Options&);
    const char* password;  // the user password, empty when the page is not encrypted
    int minorVersion;      // the PDF version the security handler needs: 1.x
};
// Plain, PAETH, three threads of SUB, RC4 of 40 and 128 bits, AES-256.
const std::vector<PageSetting>& page_settings();
// The header line of a page of version 1.`pageMinorVersion` under `setting`:
// the higher of the two versions.
std::string header_line(const PageSetting& setting, int pageMinorVersion);

// `image` exported with the options `base` sets and 1, 2 and 5 Flate threads
// gives one image stream.
void expect_same_stream_at_any_thread_count(const std::string& pdf, TestImage& image,
                                            const std::function<void(host::Options&)>& base);

// `pdf` of two pages: `image` exported with `options`, and a small RGB page
// after it (`imageFirst`) or before it. Both exports are done without a report,
// and qpdf finds the file sound with two pages.
void export_beside_an_rgb_page(const std::string& pdf, TestImage& image,
                               const host::Options& options, bool imageFirst);

// A bitmap refused with code 5 by both targets, exported with the option `flag`
// switched on (none when null) and the coding `coding` asked for (none when null).
void expect_depth_refused(const UntouchedTargets& targets, TestImage& image, const char* flag,
                          const char* coding);

}  // namespace testing_support
