// The rows of the option table and the readers of their values: numbers, words
// from a list, and texts of the document information.
#include "command/option_rows.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "command/option_words.h"
#include "command/page_alpha.h"
#include "command/plugin_options.h"
#include "command/text.h"
#include "vr8pdf/codings.h"
#include "vr8pdf/limits.h"

namespace command {
namespace {

// An option whose value may be left out: the next argument is its value only
// when it is one of these words.
constexpr const char* kEncryptValueName = "[BITS]";
// These words must agree with those the encrypt row accepts. In `--encrypt 128 a.png` the word 128
// is the value because it stands here; a strength accepted by the row but left out of this list
// would be taken for an input file.
constexpr const char* kEncryptStrengths[] = {"aes256", "128", "40"};

// One word of a list option. The word is matched against the user's value and shown in the error;
// the text is what reaches the settings, where null turns into an empty string.
struct Choice {
    const char* word;
    const char* text;  // what the plug-in is told; null: nothing
};

// Reads a whole decimal number within low and high, both included. `number` is written only on
// success, so a refused value leaves the caller's variable as it was. std::from_chars skips no
// blanks and takes no sign for an unsigned type: " 5", "+5" and "-5" all fail, while "007" gives
// 7.
bool parse_number(std::string_view value, uint32_t low, uint32_t high, uint32_t& number) {
    uint32_t parsed = 0;
    const char* end = value.data() + value.size();
    const auto [stop, code] = std::from_chars(value.data(), end, parsed);
    // The code reports text without leading digits and values beyond 32 bits, such as 4294967296.
    // The comparison of `stop` with `end` catches what the code does not: "12x" parses as 12 but
    // stops at the x.
    if (code != std::errc() || stop != end || value.empty()) return false;
    if (parsed < low || parsed > high) return false;
    number = parsed;
    return true;
}

// Wraps parse_number with a message that names the option and its range, for example "--jobs takes
// a number from 1 to 256, not '0'". A value that is no number and one out of range get the same
// message.
bool number_option(std::string_view name, std::string_view value, uint32_t low, uint32_t high,
                   uint32_t& number, std::string& error) {
    if (parse_number(value, low, high, number)) return true;
    error = std::string(name) + " takes a number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not '" + std::string(value) + "'";
    return false;
}

// Matches the value exactly, case included, and stores the matching row's text, not the user's
// word. A value that matches nothing leaves `text` alone and lists the allowed words in table
// order, as in "--dct takes islow|ifast|float, not 'fast'".
bool choice_option(std::string_view name, std::string_view value, std::span<const Choice> choices,
                   std::string& text, std::string& error) {
    for (const Choice& choice : choices) {
        if (value == choice.word) {
            // A string cannot be assigned from a null pointer, hence the empty text. The
            // assignment also undoes an earlier choice: after `-c g4 -c auto` nothing of g4
            // remains.
            text = choice.text != nullptr ? choice.text : "";
            return true;
        }
    }
    error = std::string(name) + " takes ";
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) error += '|';
        error += choices[i].word;
    }
    error += ", not '";
    error += value;
    error += '\'';
    return false;
}

// The text in PDFDocEncoding, which is what the plug-in writes: one byte per
// character, so the limits count characters.
bool info_text(Settings& settings, const char* key, std::string_view name, std::string_view value,
               std::string& error) {
    std::string encoded;
    // Conversion and length check both come before the list is touched, so a refused text leaves
    // an earlier one for the same key in place.
    if (!to_pdf_doc_encoding(value, encoded, error)) {
        // The right side still reads the conversion's message from `error`; the new text puts the
        // option's name in front of it.
        error = std::string(name) + " text " + error;
        return false;
    }
    if (encoded.size() < kMinInfoTextLength || encoded.size() > kMaxInfoTextLength) {
        error = std::string(name) + " takes a text of " + std::to_string(kMinInfoTextLength) +
                " to " + std::to_string(kMaxInfoTextLength) + " characters";
        return false;
    }
    // Giving the option again replaces its text instead of adding a second entry: `--title A
    // --title B` keeps only B, which also moves to the end of the list.
    auto same = [key](const InfoText& info) { return info.key == key; };
    settings.infoTexts.erase(
        std::remove_if(settings.infoTexts.begin(), settings.infoTexts.end(), same),
        settings.infoTexts.end());
    settings.infoTexts.push_back({key, encoded});
    return true;
}

// The command's words for the codings, as the table of codings has them; "auto"
// leaves the choice to the plug-in.
constexpr auto kCompressions = [] {
    // One place more than the table of codings has, because "auto" takes index 0 and rule i lands
    // at i + 1. A coding added to that table is accepted here without further work, but the help
    // line of --compress lists its words by hand.
    std::array<Choice, std::size(kCodingRules) + 1> choices{};
    choices[0] = {"auto", nullptr};
    constexpr size_t kRuleCount = std::size(kCodingRules);
    for (size_t i = 0; i < kRuleCount; ++i)
        choices[i + 1] = {kCodingRules[i].word, kCodingRules[i].option};
    return choices;
}();
// The fast transform's key text really ends in a blank.
const Choice kDctMethods[] = {{"islow", nullptr}, {"ifast", "DCT_IFAST "}, {"float", "DCT_FLOAT"}};

// The lambdas capture nothing, which lets them convert to the plain function pointer Apply.
// Whatever they need must come from the settings, the value or constants. A flag's row ignores the
// value, and `return s.append = true` both sets the flag and reports success. Only the first row
// of a group has a section name; a new row placed before it would be printed under the previous
// heading.
const OptionDefinition kOptions[] = {
    {"Output", 'o', "output", "FILE", "the PDF (-: standard output); new, unless:",
     [](Settings& s, std::string_view v, std::string& e) {
         // `--output=` arrives here as an empty value. It is refused because an empty `output` is
         // how the settings say that no output was named.
         if (v.empty()) {
             e = "--output needs a file name";
             return false;
         }
         s.output = v;
         return true;
     }},
    {nullptr, 0, "append", nullptr, "add the pages to OUTPUT, a PDF of vr8pdf's",
     [](Settings& s, std::string_view, std::string&) { return s.append = true; }},
    {nullptr, 0, "replace", nullptr, "overwrite OUTPUT once every page is written",
     [](Settings& s, std::string_view, std::string&) { return s.replace = true; }},
    {nullptr, 0, "skip-existing", nullptr, "leave a complete OUTPUT of vr8pdf's as it is",
     [](Settings& s, std::string_view, std::string&) { return s.skipExisting = true; }},
    {nullptr, 0, "no-wait", nullptr, "fail, not wait, while another run writes it",
     [](Settings& s, std::string_view, std::string&) { return s.noWait = true; }},
    {nullptr, 0, "each", "DIR", "convert every INPUT into its own DIR/NAME.pdf",
     [](Settings& s, std::string_view v, std::string& e) {
         if (v.empty()) {
             e = "--each needs a folder";
             return false;
         }
         s.eachDirectory = v;
         return true;
     }},
    {nullptr, 0, "jobs", "N", "with --each, N inputs at once (default: one per core)",
     [](Settings& s, std::string_view v, std::string& e) {
         // The number goes through a local variable, so the settings change only once the range
         // check has passed. `jobsGiven` is kept beside it to tell an explicit `--jobs 1` from no
         // option at all.
         uint32_t n = 0;
         if (!number_option("--jobs", v, 1, 256, n, e)) return false;
         s.jobs = n;
         s.jobsGiven = true;
         return true;
     }},
    {"Coding", 'c', "compress", "METHOD", "auto|flate|jpeg|g3|g4|lzw|rle (auto: by depth, below)",
     [](Settings& s, std::string_view v, std::string& e) {
         return choice_option("--compress", v, kCompressions, s.compress, e);
     }},
    {nullptr, 0, "png-filter", nullptr, "filter the Flate rows of every 8- and 24-bit page",
     [](Settings& s, std::string_view, std::string&) {
         // This row and the next write the same field, so the later of the two on the command line
         // wins.
         s.pngFilter = RowFilter::On;
         return true;
     }},
    {nullptr, 0, "no-png-filter", nullptr, "store Flate rows unfiltered: faster, larger",
     [](Settings& s, std::string_view, std::string&) {
         s.pngFilter = RowFilter::Off;
         return true;
     }},
    {nullptr, 0, "zip-level", "LEVEL", "1-9|none|max, Flate compression level",
     [](Settings& s, std::string_view v, std::string& e) {
         // Level and text are two forms of one setting, so both are cleared before either is set.
         // Without this, `--zip-level 9 --zip-level none` would leave the 9 standing beside
         // "NONE".
         s.zipLevel.reset();
         s.zipText.clear();
         if (v == "none") {
             s.zipText = "NONE";
             return true;
         }
         if (v == "max") {
             s.zipText = "MAXIMUM";
             return true;
         }
         uint32_t level = 0;
         // parse_number is called directly because the message of number_option would speak of a
         // range only and leave out the words none and max.
         if (!parse_number(v, 1, 9, level)) {
             e = "--zip-level takes 1-9|none|max, not '" + std::string(v) + "'";
             return false;
         }
         s.zipLevel = level;
         return true;
     }},
    {nullptr, 0, "threads", "N", "1-64, Flate on N threads (default: the usable cores)",
     [](Settings& s, std::string_view v, std::string& e) {
         uint32_t n = 0;
         // The upper limit is a constant, but the help line above spells the range out as digits,
         // so the two have to be changed together.
         if (!number_option("--threads", v, 1, kMaxFlateThreads, n, e)) return false;
         s.flateThreads = n;
         return true;
     }},
    {nullptr, 0, "fast-deflate", nullptr, "Flate through libdeflate (the default): faster, smaller",
     [](Settings& s, std::string_view, std::string&) {
         // Setting one deflater clears the other, here and in the next row, so the two flags are
         // never both true after either has run.
         s.fastDeflate = true;
         s.zlibDeflate = false;
         return true;
     }},
    {nullptr, 0, "zlib-deflate", nullptr, "Flate through zlib: the chunks as zlib codes them",
     [](Settings& s, std::string_view, std::string&) {
         s.zlibDeflate = true;
         s.fastDeflate = false;
         return true;
     }},
    {nullptr, 0, "quality", "Q", "0-100, code colour pages as JPEG at this quality",
     [](Settings& s, std::string_view v, std::string& e) {
         uint32_t q = 0;
         if (!number_option("--quality", v, 0, 100, q, e)) return false;
         s.quality = q;
         return true;
     }},
    {nullptr, 0, "dct", "METHOD", "islow|ifast|float, JPEG transform (default islow)",
     [](Settings& s, std::string_view v, std::string& e) {
         return choice_option("--dct", v, kDctMethods, s.dctMethod, e);
     }},
    {"Security", 0, "encrypt", kEncryptValueName,
     "aes256|128|40: AES-256, or RC4 keys of 128 or 40 bits (old readers); alone: aes256, or "
     "the strength of the file appended to",
     [](Settings& s, std::string_view v, std::string& e) {
         // Assigned each time, not just set, so that a later bare `--encrypt` forgets an earlier
         // explicit strength. With an empty value the bits still become 256, and the false flag
         // records that this was a default, not a request.
         s.encryptBitsGiven = !v.empty();
         if (v.empty() || v == "aes256") {
             s.encryptBits = 256;
             return true;
         }
         if (v != "40" && v != "128") {
             e = "--encrypt takes aes256|128|40, not '" + std::string(v) + "'";
             return false;
         }
         // Only "40" and "128" get this far, so whatever is not "40" must be 128.
         s.encryptBits = v == "40" ? 40 : 128;
         return true;
     }},
    {nullptr, 0, "owner-password-file", "FILE", "owner password: first line of FILE (-: stdin)",
     [](Settings& s, std::string_view v, std::string& e) {
         // Only the name is stored; the file is not opened here. The name may be -, which stands
         // for standard input.
         if (v.empty()) {
             e = "--owner-password-file needs a file name";
             return false;
         }
         s.ownerPasswordFile = v;
         return true;
     }},
    {nullptr, 0, "user-password-file", "FILE", "user password, to open the PDF: likewise",
     [](Settings& s, std::string_view v, std::string& e) {
         if (v.empty()) {
             e = "--user-password-file needs a file name";
             return false;
         }
         s.userPasswordFile = v;
         return true;
     }},
    {nullptr, 0, "no-print", nullptr, "with --encrypt, withhold printing (at any quality)",
     [](Settings& s, std::string_view, std::string&) { return s.noPrint = true; }},
    {nullptr, 0, "no-modify", nullptr,
     "with --encrypt, withhold changing the contents and assembling pages (128-bit "
     "keys: the contents only)",
     [](Settings& s, std::string_view, std::string&) { return s.noModify = true; }},
    {nullptr, 0, "no-copy", nullptr,
     "with --encrypt, withhold copying text and graphics (40-bit keys: also for "
     "accessibility)",
     [](Settings& s, std::string_view, std::string&) { return s.noCopy = true; }},
    {nullptr, 0, "no-annotate", nullptr,
     "with --encrypt, withhold annotating and form filling (128-bit keys: "
     "annotating only)",
     [](Settings& s, std::string_view, std::string&) { return s.noAnnotate = true; }},
    {"Document information (of a new file; UTF-8)", 0, "title", "TEXT", "/Title",
     [](Settings& s, std::string_view v, std::string& e) {
         // The keys are not the option names: --author is stored under ARTIST, --subject under
         // DESCRIPTION and --producer under SOFTWARE.
         return info_text(s, "TITLE", "--title", v, e);
     }},
    {nullptr, 0, "author", "TEXT", "/Author",
     [](Settings& s, std::string_view v, std::string& e) {
         return info_text(s, "ARTIST", "--author", v, e);
     }},
    {nullptr, 0, "subject", "TEXT", "/Subject",
     [](Settings& s, std::string_view v, std::string& e) {
         return info_text(s, "DESCRIPTION", "--subject", v, e);
     }},
    {nullptr, 0, "keywords", "TEXT", "/Keywords",
     [](Settings& s, std::string_view v, std::string& e) {
         return info_text(s, "KEYWORDS", "--keywords", v, e);
     }},
    {nullptr, 0, "creator", "TEXT", "/Creator, the program that made the images",
     [](Settings& s, std::string_view v, std::string& e) {
         return info_text(s, "COPYRIGHT", "--creator", v, e);
     }},
    {nullptr, 0, "producer", "TEXT", "/Producer (default: the plug-in's own)",
     [](Settings& s, std::string_view v, std::string& e) {
         return info_text(s, "SOFTWARE", "--producer", v, e);
     }},
    {nullptr, 0, "creation-date", nullptr, "/CreationDate, the local date and time",
     [](Settings& s, std::string_view, std::string&) { return s.creationDate = true; }},
    {"Pages", 0, "dpi", "N", "resolution of every input, 1-100000 dots per inch",
     [](Settings& s, std::string_view v, std::string& e) {
         uint32_t dpi = 0;
         // The range is checked in dots per inch, before the conversion, so the message shows the
         // user's own unit.
         if (!number_option("--dpi", v, kMinDotsPerInch, kMaxDotsPerInch, dpi, e)) return false;
         s.pixelsPerMeter = pixels_per_meter(dpi);
         return true;
     }},
    {nullptr, 0, "page-size", "SIZE", "A0-A6|B4|B5|Letter|Legal|Tabloid|WxH+unit (x297mm)",
     [](Settings& s, std::string_view v, std::string& e) { return parse_page_size(v, s.page, e); }},
    {nullptr, 0, "fit", "MODE", "into|fill|exact|shrink|enlarge (default into)",
     [](Settings& s, std::string_view v, std::string& e) {
         // Recorded apart from the mode, since `--fit into` asks for the default and could not be
         // told from no --fit by the mode alone.
         s.fitGiven = true;
         return parse_fit(v, s.page, e);
     }},
    {nullptr, 0, "margin", "LEN", "inside the page: LEN or H:V, unit pt|mm|cm|in",
     [](Settings& s, std::string_view v, std::string& e) { return parse_margin(v, s.page, e); }},
    {nullptr, 0, "rotate", "TURN", "auto|0|90|180|270, /Rotate (auto: to suit the paper)",
     [](Settings& s, std::string_view v, std::string& e) { return parse_rotate(v, s.page, e); }},
    {nullptr, 0, "whole-points", nullptr, "picture's size in whole points, not exact",
     [](Settings& s, std::string_view, std::string&) { return s.page.wholePoints = true; }},
    {nullptr, 0, "keep-colors", nullptr,
     "samples as they are: no ICC or CMYK conversion, no profile",
     [](Settings& s, std::string_view, std::string&) { return s.keepColors = true; }},
    {nullptr, 0, "depth", "8", "16-bit samples cut to 8 bits (default: kept, Flate pages)",
     [](Settings& s, std::string_view v, std::string& e) {
         // The assignment is also the returned true. Any other depth is refused, including 16,
         // which is what a run without this option keeps.
         if (v == "8") return s.eightBitSamples = true;
         e = "--depth takes 8, not '" + std::string(v) + "'";
         return false;
     }},
    {nullptr, 0, "to-srgb", nullptr, "colours with an ICC profile converted to sRGB, not kept",
     [](Settings& s, std::string_view, std::string&) { return s.toSrgb = true; }},
    {nullptr, 0, "to-rgb", nullptr, "CMYK TIFF inks converted to RGB, not kept as CMYK pages",
     [](Settings& s, std::string_view, std::string&) { return s.toRgb = true; }},
    {nullptr, 0, "first-frame", nullptr,
     "of an animated GIF or WebP only its first frame, not every one",
     [](Settings& s, std::string_view, std::string&) { return s.firstFrame = true; }},
    {nullptr, 0, "flatten", nullptr, "transparency laid on white, not kept as a soft mask",
     [](Settings& s, std::string_view, std::string&) { return s.flatten = true; }},
    {nullptr, 0, "background", "COLOR",
     "transparency laid on COLOR: white|black|gray|#RRGGBB (a gray picture on a colour: RGB)",
     [](Settings& s, std::string_view v, std::string& e) {
         // The colour is parsed only to find out whether it is valid, and the result is dropped;
         // the settings keep the text as given.
         page_alpha::Background ignored;
         if (!page_alpha::parse_background(v, ignored)) {
             e = "--background takes white, black, gray or #RRGGBB, not '" + std::string(v) + "'";
             return false;
         }
         s.background = std::string(v);
         return true;
     }},
    {"Messages", 0, "progress", nullptr, "show a progress bar on standard error",
     [](Settings& s, std::string_view, std::string&) {
         s.progress = ProgressMode::On;
         return true;
     }},
    {nullptr, 0, "no-progress", nullptr, "no bar (default unless standard error is a terminal)",
     [](Settings& s, std::string_view, std::string&) {
         s.progress = ProgressMode::Off;
         return true;
     }},
    {nullptr, 'q', "quiet", nullptr, "print errors only",
     [](Settings& s, std::string_view, std::string&) { return s.quiet = true; }},
    {nullptr, 0, "version", nullptr, "print the versions of vr8pdf and of the plug-in",
     [](Settings& s, std::string_view, std::string&) {
         // Help and version share one field, so the later option decides which is answered.
         s.action = Action::Version;
         return true;
     }},
    {nullptr, 'h', "help", nullptr, "print this help",
     [](Settings& s, std::string_view, std::string&) {
         s.action = Action::Help;
         return true;
     }},
};

}  // namespace

// The span looks at a static array, so it and pointers to its rows stay valid for the whole run.
std::span<const OptionDefinition> option_definitions() {
    return kOptions;
}

// Compares addresses, not characters. A row counts only when it uses the constant
// kEncryptValueName itself; the same text typed again as a literal is not certain to match.
bool takes_optional_value(const OptionDefinition& definition) {
    return definition.valueName == kEncryptValueName;
}

// The comparison is exact, so "AES256" and "256" are no strengths and the argument is not taken as
// the option's value.
bool is_encrypt_strength(const std::string& argument) {
    for (const char* word : kEncryptStrengths)
        if (argument == word) return true;
    return false;
}

}  // namespace command
