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
    std::string output;               // -o; "-": standard output
    std::string eachDirectory;        // --each
    std::vector<std::string> inputs;  // "-": standard input
    bool append = false;
    bool replace = false;
    bool noWait = false;
    bool skipExisting = false;  // a complete OUTPUT of vr8pdf's is left as it is, as done
    unsigned jobs = 0;          // 0: one per core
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

    int encryptBits = 0;            // 0, 40, 128 or 256 (AES-256)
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
    bool keepColors = false;  // no conversion of ICC-tagged and CMYK inputs to sRGB, no profile
    bool toSrgb = false;  // ICC-tagged inputs converted to sRGB instead of keeping their profile
    bool toRgb = false;   // CMYK inputs converted to RGB (their profile, else an ink formula)
    bool firstFrame = false;  // an animation's first frame only, not a page for every frame
    bool flatten = false;     // alpha laid on white, not kept as a soft mask
    std::string background;   // --background COLOR (checked): alpha laid on it; empty: none

    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
    // A symbolic link as the output is refused, not followed (set by a front
    // whose outputs lie in a folder it checked for links: a batch).
    bool outputLinkRefused = false;
};

}  // namespace command
