/*
 * Runs PDF readers as shell commands and turns what they print or draw into samples that tests
 * hold against the pixels they exported. A CMYK page goes from a reader's command into a PAM file
 * and from there into a CmykDrawing, whose ok stays false and whose message holds the reader's
 * output when a step fails. The expect functions turn that into test failures. The last functions
 * export pictures through the plugin first; one of them also relies on the host's list of error
 * reports, which it empties before its exports.
 */
#include "sample_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// qpdf's object number of page `page`'s image, or empty.
std::string image_object(const std::string& pdf, const std::string& password, int page) {
    // Takes the object number from qpdf's page listing by counting "/Im0: " entries, so the count
    // equals the page number only while the pages before it hold one image of that name each.
    const CommandResult pages =
        run_command("qpdf --show-pages --with-images" + password_option("--password=", password) +
                    " " + quoted(pdf));
    // The test for npos must come before the next search: npos + 1 wraps to 0 and would start
    // again at the first page. For page 1 the loop runs twice and stops at the second entry.
    size_t at = 0;
    for (int i = 0; i <= page && at != std::string::npos; ++i)
        at = pages.output.find("/Im0: ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
    // The marker is six characters long, and atoi stops at the first non-digit, so "/Im0: 7 0 R"
    // gives "7".
    return std::to_string(std::atoi(pages.output.c_str() + at + 6));
}

// A PAM file of four channels, as mupdf and Ghostscript write CMYK pages.
CmykDrawing read_cmyk_pam(const std::string& path, const std::string& message) {
    // Every early return below hands back ok as false together with the reader's message; only a
    // complete read sets ok.
    CmykDrawing drawing;
    drawing.message = message;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "P7") return drawing;
    int depth = 0;
    // Keys other than the three below are passed over. Reading the ENDHDR line also takes its line
    // end, which leaves the stream at the first sample.
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "WIDTH") words >> drawing.width;
        if (key == "HEIGHT") words >> drawing.height;
        if (key == "DEPTH") words >> depth;
    }
    // The sizes are checked before the multiplication below, where a negative number cast to
    // size_t would ask for a huge buffer.
    if (depth != 4 || drawing.width <= 0 || drawing.height <= 0) return drawing;
    drawing.inks.resize(static_cast<size_t>(drawing.width) * drawing.height * 4);
    in.read(reinterpret_cast<char*>(drawing.inks.data()),
            static_cast<std::streamsize>(drawing.inks.size()));
    // A file cut short still leaves inks at full size, with zeros at the end, so callers must look
    // at ok and not at the length.
    drawing.ok = static_cast<size_t>(in.gcount()) == drawing.inks.size();
    return drawing;
}

// A page drawn before must not stand in for one the reader refused to draw.
CmykDrawing drawn_in_cmyk(const std::string& command, const std::string& out) {
    std::remove(out.c_str());
    const CommandResult run = run_command(command);
    if (run.status != 0) {
        CmykDrawing failed;
        failed.message = run.output;
        return failed;
    }
    // A reader that ends with status 0 but writes nothing is caught here: the file was removed
    // before, so its first line cannot be read.
    return read_cmyk_pam(out, run.output);
}

}  // namespace

// The flag and the quoted password are joined without a space, so "--password=" makes one shell
// word and "-p " makes two. The leading space lets callers append the result straight to a
// command.
std::string password_option(const char* flag, const std::string& password) {
    return password.empty() ? std::string() : std::string(" ") + flag + quoted(password);
}

std::string qpdf_image_samples(const std::string& pdf, const std::string& password, int page) {
    // run_command mixes error output into the result, so a warning from qpdf shows up as a
    // difference in the samples.
    return run_command("qpdf --show-object=" + image_object(pdf, password, page) +
                       " --filtered-stream-data" + password_option("--password=", password) + " " +
                       quoted(pdf))
        .output;
}

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

int largest_sample_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Two bytes differ by at most 255, so 256 fails any limit a caller can sensibly set.
    if (a.size() != b.size() || a.empty()) return 256;
    int largest = 0;
    // Bytes are widened to int before the subtraction, so 3 - 250 is -247 and counts as 247.
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

double mean_sample_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 256;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

std::vector<uint8_t> eight_bit_rgb(const std::vector<uint8_t>& samples, int channels) {
    std::vector<uint8_t> rgb;
    // Steps over one pixel of two bytes per channel; samples must hold whole pixels.
    for (size_t at = 0; at + 1 < samples.size(); at += 2 * static_cast<size_t>(channels))
        for (int c = 0; c < 3; ++c) {
            // A grey pixel has one sample, which is read three times; for RGB, c picks the sample.
            const size_t s = at + 2 * (channels == 3 ? c : 0);
            const uint32_t value = (uint32_t{samples[s]} << 8) | samples[s + 1];
            // Adding 32767, half the divisor, rounds to the nearest level: 32768 gives 8388607 /
            // 65535 = 128, and 65535 gives 255. The largest product fits in 32 bits.
            rgb.push_back(static_cast<uint8_t>((value * 255 + 32767) / 65535));
        }
    return rgb;
}

// The sample 0x00FF shows why one level is allowed: a shift by 8 makes it 0, rounding makes it 1.
bool within_one_level(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected) {
    if (got.size() != expected.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (std::abs(int{got[i]} - int{expected[i]}) > 1) return false;
    return true;
}

CmykDrawing mupdf_cmyk_page(const std::string& pdf, const TempDir& dir, const std::string& password,
                            int page) {
    const std::string out = dir.file("mupdf.pam");
    // At 72 dpi one PDF point becomes one pixel, and -A 0 turns antialiasing off, so edges are not
    // blended.
    return drawn_in_cmyk("mutool draw -q -A 0 -r 72 -c cmyk" + password_option("-p ", password) +
                             " -o " + quoted(out) + " " + quoted(pdf) + " " + std::to_string(page),
                         out);
}

CmykDrawing ghostscript_cmyk_page(const std::string& pdf, const TempDir& dir,
                                  const std::string& password) {
    const std::string out = dir.file("ghostscript.pam");
    return drawn_in_cmyk("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r72" +
                             password_option("-sPDFPassword=", password) + " -o " + quoted(out) +
                             " " + quoted(pdf),
                         out);
}

void expect_inks_drawn_in_cmyk(const std::string& pdf, const TempDir& dir,
                               const std::vector<uint8_t>& inks, int32_t width, int32_t height,
                               const std::string& password) {
    const struct {
        const char* name;
        CmykDrawing drawing;
    } readers[] = {{"mupdf", mupdf_cmyk_page(pdf, dir, password)},
                   {"ghostscript", ghostscript_cmyk_page(pdf, dir, password)}};
    // Both drawings exist before the loop, and a reader that failed is reported and skipped, so
    // the other is still checked.
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        if (!reader.drawing.ok) {
            ADD_FAILURE() << reader.drawing.message;
            continue;
        }
        EXPECT_EQ(reader.drawing.width, width);
        EXPECT_EQ(reader.drawing.height, height);
        // Also fails when the lengths differ, as the difference is then 256.
        EXPECT_LE(largest_sample_difference(reader.drawing.inks, inks), 1);
    }
}

void expect_cmyk_drawn_as_rgb_near_ghostscript(const std::string& pdf, const TempDir& dir,
                                               const Decoded& poppler, int32_t width,
                                               int32_t height, const std::string& password) {
    constexpr double kRgbFormulaMean = 24.0;
    const Decoded ghostscript = ghostscript_page(pdf, dir, password);
    // An ASSERT leaves only this function; the calling test goes on with the failure recorded.
    ASSERT_TRUE(ghostscript.ok) << ghostscript.message;
    ASSERT_TRUE(poppler.ok) << poppler.message;
    const Decoded pdfjs = pdfjs_image(pdf, password);
    ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
    EXPECT_EQ(pdfjs.width, width);
    EXPECT_EQ(pdfjs.height, height);
    // Ghostscript's drawing is the reference for both comparisons; a page of another size gives a
    // mean of 256 and fails too.
    EXPECT_LE(mean_sample_difference(poppler.rgb, ghostscript.rgb), kRgbFormulaMean) << "poppler";
    EXPECT_LE(mean_sample_difference(pdfjs.rgb, ghostscript.rgb), kRgbFormulaMean) << "pdf.js";
}

const std::vector<PageSetting>& page_settings() {
    // Built once on the first call, so the reference stays valid for later callers. The lambdas
    // capture nothing and therefore convert to the plain function pointer in PageSetting. The
    // password in an entry must equal the ENCRYPT_USER its lambda sets.
    static const std::vector<PageSetting> settings = {
        {"plain", [](host::Options&) {}, "", 3},
        {"paeth", [](host::Options& o) { o.text("PNG_FILTER", "PAETH"); }, "", 3},
        {"threads",
         [](host::Options& o) { o.number("FLATE_THREADS", 3).text("PNG_FILTER", "SUB"); }, "", 3},
        {"rc4_40",
         [](host::Options& o) { o.text("ENCRYPT_40", "owner").text("ENCRYPT_USER", "user"); },
         "user", 3},
        {"rc4_128",
         [](host::Options& o) { o.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", "user"); },
         "user", 4},
        {"aes256",
         [](host::Options& o) { o.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user"); },
         "user", 7},
    };
    return settings;
}

std::string header_line(const PageSetting& setting, int pageMinorVersion) {
    // A page of version 5 gives "%PDF-1.5" under plain (3) and "%PDF-1.7" under aes256 (7). The
    // line ends in a carriage return alone.
    return "%PDF-1." + std::to_string(std::max(setting.minorVersion, pageMinorVersion)) + "\r";
}

void expect_same_stream_at_any_thread_count(const std::string& pdf, TestImage& image,
                                            const std::function<void(host::Options&)>& base) {
    std::string first;
    for (const uint32_t threads : {1u, 2u, 5u}) {
        host::Options options;
        base(options);
        options.number("FLATE_THREADS", threads);
        const std::string stream = export_stream(pdf, image, &options, 16);
        if (first.empty()) first = stream;
        // Compared as a bool, so a mismatch prints the thread count and not two binary streams.
        EXPECT_TRUE(stream == first) << threads << " threads";
    }
    // Three empty streams would equal one another; this keeps them from passing.
    EXPECT_FALSE(first.empty());
}

void export_beside_an_rgb_page(const std::string& pdf, TestImage& image,
                               const host::Options& options, bool imageFirst) {
    TestImage rows = random_image(20, 10, 24, 0, 3);
    // Drops reports left by earlier exports, because expect_export_done insists on an empty list.
    host::take_errors();
    if (imageFirst) expect_export_done(export_image(plugin(), pdf, image, &options), pdf);
    // Both exports name the same path, so the second one has to add its page to the file the first
    // one made.
    expect_export_done(export_image(plugin(), pdf, rows), pdf);
    if (!imageFirst) expect_export_done(export_image(plugin(), pdf, image, &options), pdf);
    EXPECT_TRUE(host::take_errors().empty());
    const CommandResult check = qpdf_check(pdf);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(run_command("qpdf --show-npages " + quoted(pdf)).output, "2\n");
}

void expect_depth_refused(const UntouchedTargets& targets, TestImage& image, const char* flag,
                          const char* coding) {
    // The lambda runs once for the new and once for the existing target, and builds its options
    // afresh each time.
    targets.expect_refused(
        [&](const std::string& target) {
            host::Options options;
            if (flag != nullptr) options.flag(flag, 1);
            if (coding != nullptr) options.text("PDF_COMPRESS", coding);
            return export_image(plugin(), target, image, &options);
        },
        VRXDL_ERR_DEPTH);
}

}  // namespace testing_support
