// What one run of the command asks for, as its command line (or another front)
// gives it, and the small conversions of its values: exit statuses, the name of
// the standard streams, labels of inputs in messages, texts in PDFDocEncoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/geometry.h"

namespace command {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The name that stands for standard input (INPUT) and standard output (-o).
inline constexpr const char* kStandardStream = "-";

enum class ProgressMode { Auto, On, Off };
// Auto: the rows of 24-bit pages and of 8-bit gray pages; an 8-bit page of any
// other colour table keeps its rows (filters make dithered index bytes larger).
enum class RowFilter { Auto, On, Off };
enum class Action { Run, Help, Version };

struct InfoText {
    std::string key;  // the plug-in's option key
    std::string text;
};

struct Settings {
    Action action = Action::Run;
    std::string output;         // -o; "-": standard output
    std::string eachDirectory;  // --each
    std::vector<std::string> inputs;  // "-": standard input
    bool append = false;
    bool replace = false;
    bool noWait = false;
    bool skipExisting = false;  // a complete OUTPUT of vr8pdf's is left as it is, as done
    unsigned jobs = 0;  // 0: one per core
    bool jobsGiven = false;
    // Flate on this many threads ("FLATE_THREADS"); 0 until chosen: the cores
    // the command may use, or 1 when several jobs run at once.
    unsigned flateThreads = 0;
    bool fastDeflate = false;  // --fast-deflate: "FLATE_FAST" (asked for; it is the default)
    bool zlibDeflate = false;  // --zlib-deflate: zlib's chunks, without "FLATE_FAST"

    // The plug-in's option texts and numbers; empty or absent: its default.
    std::string compress;
    RowFilter pngFilter = RowFilter::Auto;  // libpng filters the rows of Flate pages
    std::optional<uint32_t> zipLevel;
    std::string zipText;
    std::optional<uint32_t> quality;
    std::string dctMethod;

    int encryptBits = 0;  // 0, 40, 128 or 256 (AES-256)
    bool encryptBitsGiven = false;  // --encrypt BITS; --encrypt alone: AES-256, or an update's own
    std::string ownerPasswordFile;
    std::string userPasswordFile;
    bool noPrint = false, noModify = false, noCopy = false, noAnnotate = false;

    std::vector<InfoText> infoTexts;  // in PDFDocEncoding
    bool creationDate = false;
    int32_t pixelsPerMeter = 0;  // 0: the input's resolution
    PageRequest page;            // paper size, fitting, margins, turn
    bool fitGiven = false;
    bool eightBitSamples = false;  // --depth 8: 16-bit samples scaled to 8 bits, as they were
    bool keepColors = false;     // no conversion of ICC-tagged and CMYK inputs to sRGB, no profile
    bool toSrgb = false;         // ICC-tagged inputs converted to sRGB instead of keeping their profile

    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
};

// Dots per inch as the bitmap header's pixels per metre, rounded.
int32_t pixels_per_meter(uint32_t dotsPerInch);

// A UTF-8 text in PDFDocEncoding, the encoding of the plug-in's byte strings in
// the document information; false with a message naming the first character
// that has no place there, or the first byte that is not UTF-8.
bool to_pdf_doc_encoding(std::string_view utf8, std::string& encoded, std::string& error);

// A password of an RC4 file as readers take a typed one: its UTF-8 text in
// PDFDocEncoding, or bytes that are not UTF-8 as they are. False for a
// character that has no place there or another code than in Latin-1, which some
// readers take instead; `encoded` is then incomplete.
bool to_pdf_doc_password(std::string_view given, std::string& encoded);

// The next character of `text` from `at`, or false for bytes that are not UTF-8
// (overlong forms and surrogates included).
bool next_utf8_character(std::string_view text, size_t& at, char32_t& character);

// How an input or output is named in messages ("standard input" for "-").
std::string input_label(const std::string& input);

// The processors this process may run on (its affinity mask), else those the
// system has.
unsigned usable_cores();
// The inputs --each converts at once.
unsigned job_count(const Settings& settings);
// What Settings::flateThreads becomes when the command line leaves it 0: the
// usable cores, or 1 when several --each jobs run at once. A front that leaves
// it 0 gets the plug-in's own single-threaded coding instead, other bytes.
unsigned flate_thread_count(const Settings& settings);

// The output that --each gives `input` in `directory`.
std::string each_output_name(const std::string& directory, const std::string& input);

}  // namespace command
