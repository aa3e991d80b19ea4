// Shared helpers of the test programs: temporary folders, files, external
// readers, PNM images, zlib and a small look into written PDF files.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "vrxdl.h"

namespace testing_support {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A path or text between single quotes, for a shell command line.
std::string quoted(const std::string& text);

// Two uppercase hexadecimal digits per byte.
std::string to_hex(const uint8_t* bytes, size_t count);

// The codes of the host's error reports, in order.
std::vector<int32_t> codes(const std::vector<host::ErrorReport>& reports);

std::string read_file(const std::string& path);
// The export ended done, with no report, and the file is as long as it said.
void expect_export_done(const host::ExportRun& run, const std::string& pdf);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

struct CommandResult {
    int status;          // exit status, or -1 when the command did not end normally
    std::string output;  // standard output and standard error together
};
CommandResult run_command(const std::string& command);
// True when `program` is on the PATH.
bool have_program(const std::string& program);
// ImageMagick's convert command under a name no stand-in takes, empty when it
// is not installed.
std::string imagemagick();

// A decoded PNM file (P4 bilevel as 0/1 samples where 1 is black, P5 gray, P6 RGB).
struct PnmImage {
    int width = 0, height = 0, channels = 0;  // channels 1 or 3
    bool bilevel = false;
    std::vector<uint8_t> samples;  // top-down, channels per pixel
};
bool read_pnm(const std::string& path, PnmImage& image);
// RGB samples of a decoded PNM, top-down; a PBM sample 1 is black.
std::vector<uint8_t> rgb_samples(const PnmImage& image);

// The images pdf.js (pdfjs-dist's legacy build, under node) decodes from the
// pages of `pdf`, in painting order, as RGB PNM images. Not ok, with pdf.js's
// words in `message`, when it is not installed, cannot open the file, or
// complains about it in any way.
// With `alpha`, an image with a soft mask is no complaint: its alpha samples
// (top-down, one byte a pixel) are in `alpha`, empty for an image without.
struct PdfjsImages {
    bool ok = false;
    std::vector<PnmImage> images;
    std::vector<std::vector<uint8_t>> alpha;
    std::string message;
};
PdfjsImages pdfjs_images(const std::string& pdf, const std::string& password = "",
                         bool alpha = false);

std::vector<uint8_t> inflate(const std::string& compressed);

// The data of the n-th stream whose dictionary contains `marker` (between
// "stream\r\n" and the next "\rendstream").
std::string stream_with(const std::string& pdf, const std::string& marker, int n = 0);
// The dictionary text before that stream.
std::string dictionary_with(const std::string& pdf, const std::string& marker, int n = 0);

// A test image: the host's colour table and top-down rows, and the colour each
// pixel must show in the PDF (RGB, top-down).
struct TestImage {
    int32_t width = 0, height = 0;
    uint16_t bits = 0;
    std::vector<RGBQUAD> colors;
    std::vector<uint8_t> topDown;  // host row layout, padded rows, top row first
    std::vector<uint8_t> expectedRgb;
};
TestImage random_image(int32_t width, int32_t height, uint16_t bits, size_t colorCount,
                       uint32_t seed);
// The RGB a pixel of `image` shows, from its row bytes and colour table. Bilevel
// pixels show black for bit 0 and white for 1 when the table's first entry is
// dark, and the other way round when it is light.
void compute_expected_rgb(TestImage& image);

// Asks in `options` for `encryption` ("ENCRYPT_40", "ENCRYPT_128" or
// "ENCRYPT_AES256"; none when empty) with the owner password "owner" and the
// user password "user"; the password a reader then needs, empty for none.
std::string encrypt_for_user(host::Options& options, const std::string& encryption);

// Writes `image` to `path` with the plug-in; the run's results.
host::ExportRun export_image(const host::Plugin& plugin, const std::string& path, TestImage& image,
                             const host::Options* options = nullptr, int32_t blockRows = 0,
                             int32_t pixelsPerMeter = 0);
// Exports a page of the given size with no rows: the picture travels in `options`.
host::ExportRun export_without_rows(const std::string& pdf, int32_t width, int32_t height,
                                    uint16_t bits, const host::Options& options);
// Into `pdf`: a page of rows, then a page of the given size without rows whose
// `options` carry its picture, both under `encryption` (as encrypt_for_user
// asks for it); the second export done. The password a reader then needs.
std::string export_carried_after_rows(const std::string& pdf, const std::string& encryption,
                                      host::Options& options, int32_t width, int32_t height,
                                      uint16_t bits);
// The image of page `page` (counted from 1) as `pdfimages -all` writes it: the
// stream's data itself, in a file ending with `ending` (".jpg").
std::string pdfimages_data(const std::string& pdf, const TempDir& dir, const std::string& password,
                           int page, const std::string& ending);
// Smooth gradients with noise, interleaved `components` a pixel: a photograph's
// content in every block a coder looks at.
std::vector<uint8_t> photo_samples(int32_t width, int32_t height, int components, uint32_t seed);
// Object `object`'s stream data as qpdf extracts it, undecoded.
std::string qpdf_raw_stream(const std::string& pdf, int object, const std::string& password = "");

// Data handed over in the options for a page of this size, which does not fit.
struct RefusedData {
    const char* name;
    std::string data;
    int32_t width, height;
    uint16_t bits;
};

// A new file's path and an existing one-page file, to show that a refused export
// touches neither.
class UntouchedTargets {
public:
    explicit UntouchedTargets(const TempDir& dir);
    const std::string& fresh() const { return fresh_; }
    // `export_to` each target is refused with `code` before it starts: the new
    // file is never made and the existing one keeps its bytes.
    void expect_refused(const std::function<host::ExportRun(const std::string& target)>& export_to,
                        int32_t code) const;
    // The same for a page without rows whose options `carry` each case's data.
    void expect_each_refused(const std::vector<RefusedData>& cases,
                             const std::function<void(host::Options&, const std::string&)>& carry,
                             int32_t code) const;

private:
    std::string fresh_;
    std::string existing_;
    std::string before_;
};

// The built plug-in, loaded once per test program, with the error recorder
// registered.
const host::Plugin& plugin();

}  // namespace testing_support

#include "core/session.h"

namespace testing_support {

// A file in memory behind a HostIo, one per thread, for unit tests of the
// writers. A planned fault makes the n-th write (1-based) fail or write short.
struct MemoryFile {
    std::string bytes;
    size_t position = 0;
    long writes = 0;
    long closes = 0;
    long seeksToEnd = 0;
    long failWrite = 0;
    bool shortWrite = false;
    bool returnMore = false;         // the failing write reports more than asked
    bool exists = false;             // what the existence probe answers
    int32_t writeLimit = INT32_MAX;  // a write takes at most this many bytes
    int64_t budget = INT64_MAX;      // all writes together take at most this many
};
MemoryFile& memory_file();
const HostIo* memory_io();

// A bitmap header of the given size and depth, everything else zero.
BITMAPINFOHEADER header_of(int32_t width, int32_t height, uint16_t bits);

// A zero-filled session writing to the memory file, with `header` and `options`.
std::unique_ptr<ExportSession> memory_session(const BITMAPINFOHEADER& header,
                                              const OptionList* options = nullptr);

// ---- What real readers make of a written file ----

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top-down
    std::string message;       // what the reader said
};

// The page's image as poppler extracts it (PBM for bilevel images, else PPM).
Decoded poppler_image(const std::string& pdf, const TempDir& dir, const std::string& password = "");
// The page as mupdf draws it at 72 dpi: one device pixel per image pixel for a
// page without resolution.
Decoded mupdf_page(const std::string& pdf, const TempDir& dir, const std::string& password = "");
// The same drawn by Ghostscript.
Decoded ghostscript_page(const std::string& pdf, const TempDir& dir,
                         const std::string& password = "");
// The first page as poppler draws it (pdftoppm) at 72 dpi.
Decoded poppler_page(const std::string& pdf, const TempDir& dir, const std::string& password = "");
// The page's image as pdf.js decodes it; a file with more or fewer images than
// one is not ok.
Decoded pdfjs_image(const std::string& pdf, const std::string& password = "");
// The page's image as each of poppler, mupdf, Ghostscript and pdf.js draws it.
struct ReaderPage {
    const char* name;
    Decoded decoded;
};
std::vector<ReaderPage> every_reader_page(const std::string& pdf, const TempDir& dir,
                                          const std::string& password = "");
CommandResult qpdf_check(const std::string& pdf, const std::string& password = "");

// ---- The plug-in linked into the test program ----

// Its entry points as a host::Plugin. Its allocations count on the test's
// thread, so the platform's allocation faults reach them.
const host::Plugin& linked_plugin();

// The number of the plug-in's allocations that VRXDLbegin_write makes for
// `bitmap` with `options`, when none is refused.
long allocations_of_begin(const std::string& path, host::BitmapInfo& bitmap,
                          const host::Options* options);

// One export that must succeed without a report; the image stream's bytes.
std::string export_stream(const std::string& pdf, TestImage& image, const host::Options* options,
                          int32_t blockRows = 0);

// Whatever is written to the standard error stream (descriptor 2) while it lives.
class StderrWatch {
public:
    StderrWatch();
    ~StderrWatch();
    StderrWatch(const StderrWatch&) = delete;
    StderrWatch& operator=(const StderrWatch&) = delete;
    std::string text();

private:
    void restore();
    std::string path_;
    int saved_ = -1;
};

// Where pixel (x, y) of the picture as shown lies in the stored picture of
// `width` × `height`, as EXIF's and TIFF's Orientation tag says.
std::pair<int, int> stored_position(int orientation, int x, int y, int width, int height);

}  // namespace testing_support
