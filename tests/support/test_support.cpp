/*
 * Gives tests their pictures, exports and readers. A TestImage carries random top-down rows and
 * the RGB a reader should show; export_image turns the rows bottom-up and runs the export through
 * the plugin, then outside readers write the page as PNM files, which come back as top-down RGB in
 * a Decoded. Exports can also go through entry points linked into the test program, or to a file
 * in memory that can be told to fail. The host's list of error reports is shared by these helpers,
 * so they empty it before an export whose reports they check.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/platform_test_controls.h"
#include "random_pixels.h"

namespace testing_support {

// mkdtemp writes the chosen name over the six X characters, so it needs a writable,
// null-terminated copy of the pattern. Each object gets a directory of its own, and tests running
// side by side do not share files.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vr8pdf-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    // Within single quotes the shell takes everything literally except the quote itself, which is
    // written by closing the quotes, adding an escaped quote and opening them again: it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string to_hex(const uint8_t* bytes, size_t count) {
    std::string digits;
    // Room for two digits and the terminating null; the byte 10 gives "0A".
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        digits += pair;
    }
    return digits;
}

std::vector<int32_t> codes(const std::vector<host::ErrorReport>& reports) {
    std::vector<int32_t> result;
    for (const auto& report : reports) result.push_back(report.code);
    return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file; use file_exists
// where the two must be told apart.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Takes the error list as it checks it, so the reports are gone for whatever the test does next.
// The length given by the run must match the file on disk, which catches bytes missing at the end.
void expect_export_done(const host::ExportRun& run, const std::string& pdf) {
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_EQ(run.fileLength, read_file(pdf).size());
    EXPECT_TRUE(host::take_errors().empty());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Runs the command through the shell and waits for it. The status is the shell's exit status, or
// -1 when the command could not be started or did not exit normally.
CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    // Joins error output to the normal output, so a failing test can show the reader's complaint.
    // In a chain of commands the redirection applies to the last one only.
    const std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t got = 0;
    // Appends by count and not as a C string, since output such as raw samples may contain zero
    // bytes.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_program(const std::string& program) {
    // With the redirection that run_command adds at the end, both outputs go to /dev/null, and
    // only the status tells whether the shell finds the program.
    return run_command("command -v " + program + " >/dev/null").status == 0;
}

std::string imagemagick() {
    // The first name found wins; an empty result means that neither is installed.
    for (const char* name : {"convert-im6.q16", "magick"}) {
        if (have_program(name)) return name;
    }
    return {};
}

namespace {

// Skips white space and comments that run from # to the end of the line, then reads decimal
// digits. It leaves at on the first character after the number, and returns false without touching
// value when no digit follows.
bool read_pnm_token(const std::string& bytes, size_t& at, long& value) {
    while (at < bytes.size()) {
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n') ++at;
        } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
            ++at;
        } else {
            break;
        }
    }
    if (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at]))) return false;
    value = 0;
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])))
        value = value * 10 + (bytes[at++] - '0');
    return true;
}

}  // namespace

// Reads the raw PNM types 4 (bilevel), 5 (grey) and 6 (RGB). When it returns false, image may
// already hold the new size and no samples.
bool read_pnm(const std::string& path, PnmImage& image) {
    const std::string bytes = read_file(path);
    if (bytes.size() < 2 || bytes[0] != 'P') return false;
    const char type = bytes[1];
    size_t at = 2;
    long width = 0, height = 0, maxval = 1;
    if (!read_pnm_token(bytes, at, width) || !read_pnm_token(bytes, at, height)) return false;
    // Type 4 has no maximum value in its header; asking for one would take digits out of the
    // samples.
    if (type != '4' && !read_pnm_token(bytes, at, maxval)) return false;
    // Exactly one character is skipped, because the first sample may itself have the value of a
    // space or line end.
    ++at;  // the single white-space character before the samples
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.bilevel = type == '4';
    image.channels = type == '6' ? 3 : 1;
    image.samples.clear();
    if (type == '4') {
        // Bilevel rows fill whole bytes, so a width of 10 takes 2 bytes a row.
        const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
        if (bytes.size() < at + rowBytes * static_cast<size_t>(height)) return false;
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x) {
                const auto byte = static_cast<uint8_t>(bytes[at + y * rowBytes + x / 8]);
                // The leftmost pixel is the highest bit: x = 9 lies in the second byte and is
                // shifted down by 6. A set bit means black here; rgb_samples turns that into a
                // colour.
                image.samples.push_back((byte >> (7 - x % 8)) & 1);
            }
        return true;
    }
    // Turns away the text types 1 to 3 and samples of other than 8 bits.
    if ((type != '5' && type != '6') || maxval != 255) return false;
    const size_t size = static_cast<size_t>(width * height * image.channels);
    // Checked before the copy, so a file cut short is refused; bytes after the first picture are
    // ignored.
    if (bytes.size() < at + size) return false;
    image.samples.assign(bytes.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(at + size));
    return true;
}

std::vector<uint8_t> rgb_samples(const PnmImage& image) {
    if (image.channels == 3) return image.samples;
    std::vector<uint8_t> rgb;
    rgb.reserve(image.samples.size() * 3);
    for (uint8_t sample : image.samples) {
        // A bilevel 1 is black and becomes 0, while grey samples keep their value.
        const uint8_t value = image.bilevel ? (sample ? 0 : 255) : sample;
        rgb.insert(rgb.end(), 3, value);
    }
    return rgb;
}

namespace {

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string numbered_ppm(const std::string& prefix, size_t index) {
    char suffix[32];
    // The index 7 gives "-007.ppm". From 1000 on the number grows wider instead of being cut, and
    // the buffer has room for the largest 64-bit index.
    std::snprintf(suffix, sizeof suffix, "-%03zu.ppm", index);
    return prefix + suffix;
}

}  // namespace

PdfjsImages pdfjs_images(const std::string& pdf, const std::string& password, bool alpha) {
    PdfjsImages result;
    // The source tree holds the script and, once scripts/install-deps.sh ran,
    // the node_modules it loads pdf.js from.
    const std::string source = VR8PDF_SOURCE_DIR;
    if (!file_exists(source + "/node_modules/pdfjs-dist/package.json")) {
        result.message = "pdf.js is not installed: run scripts/install-deps.sh";
        return result;
    }
    // The directory goes away when the function returns, so the pictures are read into memory
    // before that.
    TempDir dir;
    const std::string prefix = dir.file("pdfjs");
    // The variable assignment has to stand before "node", where the shell sets it for this one
    // command only.
    const CommandResult run = run_command(
        std::string(alpha ? "VR8PDF_PDFJS_ALPHA=1 " : "") + "node " +
        shell_quoted(source + "/tests/support/pdfjs_images.mjs") + " " + shell_quoted(pdf) + " " +
        shell_quoted(prefix) + (password.empty() ? std::string() : " " + shell_quoted(password)));
    result.message = run.output;
    if (run.status != 0) {
        if (result.message.empty()) result.message = "node failed";
        return result;
    }
    // Relies on files numbered from 0 without gaps, as the first missing number ends the list. A
    // PDF without images therefore gives ok with an empty list.
    for (size_t index = 0; file_exists(numbered_ppm(prefix, index)); ++index) {
        PnmImage image;
        if (!read_pnm(numbered_ppm(prefix, index), image)) {
            // Pictures read so far stay in the result, but ok remains false.
            result.message += "unreadable " + numbered_ppm(prefix, index);
            return result;
        }
        result.images.push_back(std::move(image));
        const std::string colourName = numbered_ppm(prefix, index);
        // Cutting the four characters of ".ppm" turns "pdfjs-000.ppm" into "pdfjs-000-alpha.pgm".
        const std::string alphaName = colourName.substr(0, colourName.size() - 4) + "-alpha.pgm";
        PnmImage alphaImage;
        // An image without an alpha file gets an empty entry, so alpha[i] belongs to images[i].
        result.alpha.push_back(read_pnm(alphaName, alphaImage) ? alphaImage.samples
                                                               : std::vector<uint8_t>{});
    }
    result.ok = true;
    return result;
}

// Unpacks one complete zlib stream; damaged or truncated data gives an empty result.
std::vector<uint8_t> inflate(const std::string& compressed) {
    std::vector<uint8_t> out;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return out;
    // zlib only reads its input, so casting the const away changes nothing in the string.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    uint8_t buffer[65536];
    int status = Z_OK;
    // Truncated input cannot loop for ever: zlib returns Z_BUF_ERROR once it can make no progress,
    // and that ends the loop like any other error.
    while (status == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        // The leading :: picks zlib's function; the plain name would mean the one being defined.
        status = ::inflate(&stream, Z_NO_FLUSH);
        // What the buffer holds after a round is its size less the space still free.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    // Throws away partial output, so a caller cannot take half a stream for a whole one.
    if (status != Z_STREAM_END) out.clear();
    return out;
}

namespace {

// Start of the dictionary holding the n-th `marker` and of its stream data.
bool locate_stream(const std::string& pdf, const std::string& marker, int n, size_t& dictionary,
                   size_t& data, size_t& end) {
    // n counts from 0, and each search starts one character after the last hit.
    size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = pdf.find(marker, i == 0 ? 0 : at + 1);
        if (at == std::string::npos) return false;
    }
    // Goes back from the marker to the nearest object start, so the marker may stand anywhere in
    // the dictionary.
    dictionary = pdf.rfind(" obj\r", at);
    const size_t stream = pdf.find("stream\r\n", at);
    if (dictionary == std::string::npos || stream == std::string::npos) return false;
    // "stream" with its carriage return and line feed is 8 characters, so data begins at the first
    // byte after them.
    data = stream + 8;
    // The carriage return before "endstream" is a separator and is left out of the data.
    end = pdf.find("\rendstream", data);
    return end != std::string::npos;
}

}  // namespace

// Gives the stream's bytes as stored, with their coding still on; empty when there is no such
// object.
std::string stream_with(const std::string& pdf, const std::string& marker, int n) {
    size_t dictionary = 0, data = 0, end = 0;
    if (!locate_stream(pdf, marker, n, dictionary, data, end)) return {};
    return pdf.substr(data, end - data);
}

std::string dictionary_with(const std::string& pdf, const std::string& marker, int n) {
    size_t dictionary = 0, data = 0, end = 0;
    if (!locate_stream(pdf, marker, n, dictionary, data, end)) return {};
    // Runs from " obj" up to and including the "stream" line, so both are part of the returned
    // text.
    return pdf.substr(dictionary, data - dictionary);
}

TestImage random_image(int32_t width, int32_t height, uint16_t bits, size_t colorCount,
                       uint32_t seed) {
    TestImage image;
    image.width = width;
    image.height = height;
    image.bits = bits;
    // One generator serves the colours and then the rows, so the same seed repeats the picture,
    // but another colorCount changes the pixels too.
    std::mt19937 random(seed);
    image.colors = random_pixels::colors(random, colorCount);
    // Indices stay inside the colour table.
    const uint32_t limit = colorCount == 0 ? (1u << bits) : static_cast<uint32_t>(colorCount);
    // Without a colour table the limit is the full range, 256 for 8 bits, which leaves the indices
    // as drawn.
    image.topDown = random_pixels::top_down_rows(random, width, height, bits, limit);
    // Comes last because it reads both the colours and the rows.
    compute_expected_rgb(image);
    return image;
}

// Works out what a reader should show, from the colours and rows as they are now; a test that
// changes either afterwards has to call it again.
void compute_expected_rgb(TestImage& image) {
    const uint32_t rowSize = host::row_size(image.width, image.bits);
    image.expectedRgb.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
    // A 1-bit picture is expected in pure black and white, whatever its table says. The table
    // decides only which bit is white: when all three parts of entry 0 exceed 128, bit 0 is white,
    // so bits are flipped below; otherwise bit 1 is.
    const bool lightFirst = image.bits == 1 && !image.colors.empty() &&
                            image.colors[0].rgbBlue > 128 && image.colors[0].rgbGreen > 128 &&
                            image.colors[0].rgbRed > 128;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.topDown.data() + static_cast<size_t>(y) * rowSize;
        for (int32_t x = 0; x < image.width; ++x) {
            uint8_t* rgb =
                image.expectedRgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
            switch (image.bits) {
                case 1: {
                    int bit = (row[x / 8] >> (7 - x % 8)) & 1;
                    if (lightFirst) bit ^= 1;
                    rgb[0] = rgb[1] = rgb[2] = bit ? 255 : 0;
                    break;
                }
                case 4:
                case 8: {
                    // Two 4-bit pixels share a byte, the left one in the high half: 0x3A gives
                    // index 3 and then 10.
                    const unsigned index =
                        image.bits == 8 ? row[x] : (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
                    // The PDF's lookup table: black beyond the host's table,
                    // white at 255.
                    if (index >= image.colors.size()) {
                        rgb[0] = rgb[1] = rgb[2] = index == 255 ? 255 : 0;
                        break;
                    }
                    const RGBQUAD& c = image.colors[index];
                    rgb[0] = c.rgbRed;
                    rgb[1] = c.rgbGreen;
                    rgb[2] = c.rgbBlue;
                    break;
                }
                // Other depths are read as 24 bits, stored blue, green, red, and are turned round
                // into RGB.
                default:
                    rgb[0] = row[3 * x + 2];
                    rgb[1] = row[3 * x + 1];
                    rgb[2] = row[3 * x];
                    break;
            }
        }
    }
}

// The encryption is itself the name of an option, such as ENCRYPT_128, and its value is the owner
// password. The user password is returned for the readers; an empty name adds no option and
// returns no password.
std::string encrypt_for_user(host::Options& options, const std::string& encryption) {
    if (encryption.empty()) return "";
    options.text(encryption, "owner").text("ENCRYPT_USER", "user");
    return "user";
}

host::ExportRun export_image(const host::Plugin& plugin, const std::string& path, TestImage& image,
                             const host::Options* options, int32_t blockRows,
                             int32_t pixelsPerMeter) {
    host::BitmapInfo bitmap(image.width, image.height, image.bits, image.colors, pixelsPerMeter);
    const std::vector<uint8_t> rows =
        host::bottom_up(image.topDown, host::row_size(image.width, image.bits));
    // The request only points to the bitmap and the rows, which live in this function until the
    // export has ended.
    host::ExportRequest request;
    request.path = path;
    request.bitmap = &bitmap;
    request.rows = &rows;
    request.options = options;
    request.blockRows = blockRows;
    return host::run_export(plugin, request);
}

// The request gets no rows: the picture's data has to come in through the options, and width,
// height and bits only describe it.
host::ExportRun export_without_rows(const std::string& pdf, int32_t width, int32_t height,
                                    uint16_t bits, const host::Options& options) {
    host::BitmapInfo bitmap(width, height, bits);
    host::ExportRequest request;
    request.path = pdf;
    request.bitmap = &bitmap;
    request.options = &options;
    return host::run_export(plugin(), request);
}

std::string export_carried_after_rows(const std::string& pdf, const std::string& encryption,
                                      host::Options& options, int32_t width, int32_t height,
                                      uint16_t bits) {
    // Both exports into the file get the same encryption options: the first page has nothing else,
    // while the caller's options gain them in addition to their own.
    host::Options first;
    encrypt_for_user(first, encryption);
    const std::string password = encrypt_for_user(options, encryption);
    TestImage rows = random_image(20, 10, 24, 0, 3);
    host::take_errors();
    export_image(plugin(), pdf, rows, &first);
    // Only the second export is checked for success; the first one is there to give the file a
    // page.
    expect_export_done(export_without_rows(pdf, width, height, bits, options), pdf);
    return password;
}

// The -all switch writes images in their own format where it can, so ending must name the expected
// one. The number 000 is the first image on the chosen page; if it has another ending, the result
// is empty.
std::string pdfimages_data(const std::string& pdf, const TempDir& dir, const std::string& password,
                           int page, const std::string& ending) {
    const std::string prefix = dir.file("all");
    const CommandResult all =
        run_command("pdfimages -all -f " + std::to_string(page) + " -l " + std::to_string(page) +
                    (password.empty() ? "" : " -upw " + quoted(password)) + " " + quoted(pdf) +
                    " " + quoted(prefix));
    EXPECT_EQ(all.status, 0) << all.output;
    return read_file(prefix + "-000" + ending);
}

std::vector<uint8_t> photo_samples(int32_t width, int32_t height, int components, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> samples(static_cast<size_t>(width) * height * components);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                // A gradient of its own for each component, for up to four of them. The base lies
                // in 20 to 219 and the noise adds 0 to 8, so no sample is clipped. At x = 10, y =
                // 5, c = 1 it is 30 + 10 + 20 = 60, and the sample falls in 60 to 68.
                const int base = (x * (c + 2) + y * (3 - c)) % 200 + 20;
                samples[(static_cast<size_t>(y) * width + x) * components + c] =
                    static_cast<uint8_t>(base + static_cast<int>(random() % 9));
            }
    return samples;
}

std::string qpdf_raw_stream(const std::string& pdf, int object, const std::string& password) {
    // Shows the stream before its filters are undone, in contrast to qpdf_image_samples.
    return run_command("qpdf" + (password.empty() ? std::string() : " --password=" + password) +
                       " --show-object=" + std::to_string(object) + " --raw-stream-data " +
                       quoted(pdf))
        .output;
}

// Runs all four readers even if one fails; the caller has to check ok in each page.
std::vector<ReaderPage> every_reader_page(const std::string& pdf, const TempDir& dir,
                                          const std::string& password) {
    std::vector<ReaderPage> pages;
    pages.push_back({"poppler", poppler_image(pdf, dir, password)});
    pages.push_back({"mupdf", mupdf_page(pdf, dir, password)});
    pages.push_back({"ghostscript", ghostscript_page(pdf, dir, password)});
    pages.push_back({"pdf.js", pdfjs_image(pdf, password)});
    return pages;
}

// Prepares one path where no file exists and one file with a page in it, whose bytes are kept for
// the later comparison.
UntouchedTargets::UntouchedTargets(const TempDir& dir)
    : fresh_(dir.file("fresh.pdf")), existing_(dir.file("existing.pdf")) {
    TestImage first = random_image(10, 10, 24, 0, 9);
    export_image(plugin(), existing_, first);
    before_ = read_file(existing_);
}

void UntouchedTargets::expect_refused(
    const std::function<host::ExportRun(const std::string& target)>& export_to,
    int32_t code) const {
    for (const std::string& target : {fresh_, existing_}) {
        // Emptied before each attempt, so the list compared below must hold exactly one report
        // from this target.
        host::take_errors();
        const host::ExportRun run = export_to(target);
        EXPECT_FALSE(run.started);
        EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{code});
    }
    // A refused export may neither leave a new file behind nor change a byte of the existing one.
    EXPECT_FALSE(file_exists(fresh_));
    EXPECT_EQ(read_file(existing_), before_);
}

void UntouchedTargets::expect_each_refused(
    const std::vector<RefusedData>& cases,
    const std::function<void(host::Options&, const std::string&)>& carry, int32_t code) const {
    for (const RefusedData& refused : cases) {
        SCOPED_TRACE(refused.name);
        expect_refused(
            [&](const std::string& target) {
                // Fresh options for every target and case, so the data of one case cannot reach
                // the next.
                host::Options options;
                carry(options, refused.data);
                return export_without_rows(target, refused.width, refused.height, refused.bits,
                                           options);
            },
            code);
    }
}

const host::Plugin& plugin() {
    // Loaded on the first call and shared from then on. The object is not deleted, so the plugin
    // stays in place while other static objects are destroyed.
    static host::Plugin* loaded = [] {
        auto* p = new host::Plugin(VR8PDF_PLUGIN_PATH);
        if (p->loaded()) {
            // Hands the plugin the function that fills the list read by host::take_errors, before
            // any export uses it. A plugin that failed to load is returned as it is.
            PluginInfo info{0, host::record_error};
            p->get_ext(&info);
        }
        return p;
    }();
    return *loaded;
}

}  // namespace testing_support

namespace testing_support {
namespace {

// Each thread has its own file, so the I/O functions and memory_file must be called on the same
// thread to see the same bytes.
thread_local MemoryFile memoryFile;

int32_t memory_open(const char*, int32_t mode, uint32_t* handle) {
    // This mode only asks whether the file is there and sets no handle. Other modes succeed and
    // leave the bytes and position alone.
    if (mode == VRXDL_OPEN_EXISTS) return memoryFile.exists ? 1 : 0;
    *handle = 1;
    return 1;
}
int32_t memory_close(uint32_t) {
    // Only counts, so that tests can inspect the bytes after the file is closed.
    ++memoryFile.closes;
    return 0;
}
int32_t memory_read(uint32_t, void* buffer, int32_t count) {
    MemoryFile& f = memoryFile;
    // A seek may have put the position past the end; without the comparison the subtraction would
    // wrap to a huge number.
    const size_t available = f.position < f.bytes.size() ? f.bytes.size() - f.position : 0;
    const size_t n =
        static_cast<size_t>(count) < available ? static_cast<size_t>(count) : available;
    std::memcpy(buffer, f.bytes.data() + f.position, n);
    f.position += n;
    return static_cast<int32_t>(n);
}
int32_t memory_write(uint32_t, const void* buffer, int32_t count) {
    MemoryFile& f = memoryFile;
    // Counted before the comparison below, so the first write is number 1 and a failWrite of 0
    // matches none.
    ++f.writes;
    size_t n = static_cast<size_t>(count);
    if (f.failWrite == f.writes) {
        // Claims one byte more than was asked for and stores nothing.
        if (f.returnMore) return count + 1;
        // The chosen write fails outright unless a short write is wanted, which drops the last
        // byte. An empty write cannot be shortened and fails as well.
        if (!f.shortWrite || n == 0) return -1;
        --n;
    }
    if (n > static_cast<size_t>(f.writeLimit)) n = static_cast<size_t>(f.writeLimit);
    // writeLimit caps a single call, while budget is shared by all calls, like the space on a
    // disk: with a budget of 10, writes of 8 bytes store 8, then 2, then 0.
    if (static_cast<int64_t>(n) > f.budget) n = static_cast<size_t>(f.budget < 0 ? 0 : f.budget);
    f.budget -= static_cast<int64_t>(n);
    // Grows the file only when the write passes its end; a gap left by a seek is filled with
    // zeros, and bytes after an overwrite stay.
    if (f.bytes.size() < f.position + n) f.bytes.resize(f.position + n);
    std::memcpy(f.bytes.data() + f.position, buffer, n);
    f.position += n;
    return static_cast<int32_t>(n);
}
int32_t memory_seek(uint32_t, int32_t offset, int32_t origin) {
    MemoryFile& f = memoryFile;
    // Counted before the target is checked, so a seek that fails is included.
    if (origin == VRXDL_SEEK_END) ++f.seeksToEnd;
    const int64_t base = origin == 0   ? 0
                         : origin == 1 ? static_cast<int64_t>(f.position)
                                       : static_cast<int64_t>(f.bytes.size());
    const int64_t target = base + offset;
    // A target before the start is refused and the position stays; one past the end is allowed.
    if (target < 0) return -1;
    f.position = static_cast<size_t>(target);
    return static_cast<int32_t>(target);
}
const HostIo kMemoryIo = {memory_open, memory_close, memory_read, memory_write, memory_seek};

}  // namespace

MemoryFile& memory_file() {
    return memoryFile;
}
const HostIo* memory_io() {
    return &kMemoryIo;
}

BITMAPINFOHEADER header_of(int32_t width, int32_t height, uint16_t bits) {
    // Starts from zeros, so every field not set here is 0.
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biBitCount = bits;
    return header;
}

std::unique_ptr<ExportSession> memory_session(const BITMAPINFOHEADER& header,
                                              const OptionList* options) {
    // Starts with an empty file and default settings, so a test must set failures and limits in
    // memory_file after this call.
    memoryFile = MemoryFile{};
    auto session = std::make_unique<ExportSession>();
    session->io = memory_io();
    // The handle that memory_open gives out, as if the file had been opened.
    session->fileHandle = 1;
    session->image.header = header;
    session->options = options;
    session->coding.predictor = header.biBitCount <= 8 ? 1 : 2;
    return session;
}

namespace {

// " -upw user" style password arguments, empty without a password.
std::string password_argument(const char* flag, const std::string& password) {
    // Puts the flag and the password in separate shell words, where password_option leaves the
    // separator to its caller.
    return password.empty() ? std::string() : " " + std::string(flag) + " " + quoted(password);
}

Decoded decoded_from(const PnmImage& pnm, const std::string& message) {
    Decoded decoded;
    decoded.ok = true;
    decoded.width = pnm.width;
    decoded.height = pnm.height;
    decoded.rgb = rgb_samples(pnm);
    decoded.message = message;
    return decoded;
}

}  // namespace

Decoded poppler_image(const std::string& pdf, const TempDir& dir, const std::string& password) {
    const std::string prefix = dir.file("poppler");
    const CommandResult run = run_command("pdfimages" + password_argument("-upw", password) + " " +
                                          quoted(pdf) + " " + quoted(prefix));
    Decoded failed;
    failed.message = run.output;
    if (run.status != 0) return failed;
    PnmImage pnm;
    // pdfimages writes a bilevel image as .pbm and a coloured one as .ppm, so both names are
    // tried.
    if (!read_pnm(prefix + "-000.pbm", pnm) && !read_pnm(prefix + "-000.ppm", pnm)) return failed;
    // A later call in the same directory uses the same names, and a .pbm left here would be found
    // before its .ppm.
    std::remove((prefix + "-000.pbm").c_str());
    std::remove((prefix + "-000.ppm").c_str());
    return decoded_from(pnm, run.output);
}

// A reader that draws the page into the PNM file `out`.
// A page drawn before must not stand in for one the reader refused to draw
// (Ghostscript ends with status 0 when a password is missing).
Decoded drawn_by(const std::string& command, const std::string& out) {
    std::remove(out.c_str());
    const CommandResult run = run_command(command);
    Decoded failed;
    failed.message = run.output;
    PnmImage pnm;
    // Both tests are needed, as a status of 0 does not prove that a page was drawn.
    if (run.status != 0 || !read_pnm(out, pnm)) return failed;
    return decoded_from(pnm, run.output);
}

Decoded mupdf_page(const std::string& pdf, const TempDir& dir, const std::string& password) {
    const std::string out = dir.file("mupdf.ppm");
    return drawn_by("mutool draw -q -A 0 -r 72" + password_argument("-p", password) + " -o " +
                        quoted(out) + " " + quoted(pdf),
                    out);
}

Decoded ghostscript_page(const std::string& pdf, const TempDir& dir, const std::string& password) {
    const std::string out = dir.file("ghostscript.ppm");
    const std::string given = password.empty() ? "" : " -sPDFPassword=" + quoted(password);
    return drawn_by("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72" + given + " -o " +
                        quoted(out) + " " + quoted(pdf),
                    out);
}

Decoded poppler_page(const std::string& pdf, const TempDir& dir, const std::string& password) {
    const std::string prefix = dir.file("poppler-page");
    // With -singlefile pdftoppm draws one page and adds only ".ppm" to the prefix, without a page
    // number.
    return drawn_by("pdftoppm -r 72 -singlefile" + password_argument("-upw", password) + " " +
                        quoted(pdf) + " " + quoted(prefix),
                    prefix + ".ppm");
}

Decoded pdfjs_image(const std::string& pdf, const std::string& password) {
    PdfjsImages run = pdfjs_images(pdf, password);
    Decoded failed;
    failed.message = run.message;
    if (!run.ok) return failed;
    // Demands exactly one image, so that a caller cannot compare with the wrong one; the message
    // gives the number found.
    if (run.images.size() != 1) {
        failed.message = "pdf.js finds " + std::to_string(run.images.size()) + " images";
        return failed;
    }
    return decoded_from(run.images[0], run.message);
}

CommandResult qpdf_check(const std::string& pdf, const std::string& password) {
    // qpdf ends with 0 only when it has neither errors nor warnings, so a test for 0 also refuses
    // a file with mere warnings.
    return run_command("qpdf --check" +
                       (password.empty() ? std::string() : " --password=" + password) + " " +
                       quoted(pdf));
}

const host::Plugin& linked_plugin() {
    static host::Plugin* linked = [] {
        // No plugin exists at this path. The entry points are filled in by hand with the functions
        // linked into the test program, so calls through this object run that code.
        auto* p = new host::Plugin("/nonexistent/VR8PDF.del");
        p->get_ext = VRXDLget_ext;
        p->get_ver = VRXDLget_ver;
        p->begin_write = VRXDLbegin_write;
        p->write_block = VRXDLwrite_block;
        p->end_write = VRXDLend_write;
        PluginInfo info{0, host::record_error};
        VRXDLget_ext(&info);
        return p;
    }();
    return *linked;
}

long allocations_of_begin(const std::string& path, host::BitmapInfo& bitmap,
                          const host::Options* options) {
    // Removes an earlier file, so that the export begins with a new one.
    unlink(path.c_str());
    platform_fail_allocations_after(-1);
    void* session = VRXDLbegin_write(path.c_str(), host::posix_io(), path.c_str(), bitmap.get(),
                                     options != nullptr ? options->list() : nullptr, 0);
    // Read before the export is ended, so allocations made by VRXDLend_write are left out.
    const long made = platform_allocation_count();
    ExportResult result{};
    // An export that began has to be ended even though its result is not used; a null session has
    // nothing to end.
    if (session != nullptr) VRXDLend_write(session, &result);
    platform_fail_allocations_after(-1);
    unlink(path.c_str());
    host::take_errors();
    return made;
}

// Exports and checks each block as well as the end, then returns the image stream still in its
// coding. The checks do not stop the function, so after a failure the result may be empty.
std::string export_stream(const std::string& pdf, TestImage& image, const host::Options* options,
                          int32_t blockRows) {
    host::take_errors();
    const host::ExportRun run = export_image(plugin(), pdf, image, options, blockRows);
    EXPECT_TRUE(run.started);
    for (const int32_t result : run.blockResults) EXPECT_EQ(result, VRXDL_DONE);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    const std::string bytes = read_file(pdf);
    EXPECT_EQ(run.fileLength, bytes.size());
    return stream_with(bytes, "/Subtype /Image");
}

StderrWatch::StderrWatch() {
    // Text still buffered belongs to the time before the watch and must reach the real stderr.
    std::fflush(stderr);
    char name[] = "/tmp/vr8pdf-stderr-XXXXXX";
    const int file = mkstemp(name);
    // mkstemp has put the real name into the array by now.
    path_ = name;
    saved_ = dup(2);
    // Replaces the descriptor itself, so output from child processes and direct writes is caught
    // as well as stdio's.
    dup2(file, 2);
    close(file);
}

// Puts stderr back before the file is removed.
StderrWatch::~StderrWatch() {
    restore();
    unlink(path_.c_str());
}

// Ends the watch: what is written to stderr afterwards goes to the real one, and a second call
// returns the same text.
std::string StderrWatch::text() {
    restore();
    return read_file(path_);
}

void StderrWatch::restore() {
    // Makes a second call harmless, such as the destructor's after text().
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still leads to the file, or the last buffered text would go to
    // the real stderr and be missing from text().
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
}

// Where pixel (x, y) of the picture as shown lies in the stored picture of
// `width` × `height`, as EXIF's and TIFF's Orientation tag says.
std::pair<int, int> stored_position(int orientation, int x, int y, int width, int height) {
    // Width and height are those of the stored picture. Orientations 5 to 8 swap the axes, so
    // there x runs below height and y below width. For a stored 4 × 3 picture with orientation 6,
    // the shown pixel (0, 0) is stored at (0, 2), the bottom left, and (2, 0) at (0, 0). Values
    // outside 2 to 8 leave the position as it is.
    switch (orientation) {
        case 2:
            return {width - 1 - x, y};
        case 3:
            return {width - 1 - x, height - 1 - y};
        case 4:
            return {x, height - 1 - y};
        case 5:
            return {y, x};
        case 6:
            return {y, height - 1 - x};
        case 7:
            return {width - 1 - y, height - 1 - x};
        case 8:
            return {width - 1 - y, x};
        default:
            return {x, y};
    }
}

}  // namespace testing_support
