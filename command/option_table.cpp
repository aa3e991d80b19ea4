// The command line of vr8pdf: one table of options drives both the parser and the
// help text, so that every option has exactly one line of help.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <span>
#include <string_view>

#include "command/option_table.h"
#include "command/page_alpha.h"
#include "command/plugin_options.h"
#include "command/text.h"
#include "readers/image_reader.h"
#include "vr8pdf/codings.h"
#include "vr8pdf/limits.h"

namespace command {
namespace {

using Apply = bool (*)(Settings& settings, std::string_view value, std::string& error);

// An option whose value may be left out: the next argument is its value only
// when it is one of these words.
constexpr const char* kEncryptValueName = "[BITS]";
constexpr const char* kEncryptStrengths[] = {"aes256", "128", "40"};

bool is_encrypt_strength(const std::string& argument) {
    for (const char* word : kEncryptStrengths)
        if (argument == word) return true;
    return false;
}

struct OptionDefinition {
    const char* section;  // printed above the first option of a section
    char shortName;       // 0: none
    const char* longName;
    const char* valueName;  // null: takes no value
    const char* help;
    Apply apply;
};

struct Choice {
    const char* word;
    const char* text;  // what the plug-in is told; null: nothing
};

bool parse_number(std::string_view value, uint32_t low, uint32_t high, uint32_t& number) {
    uint32_t parsed = 0;
    const char* end = value.data() + value.size();
    const auto [stop, code] = std::from_chars(value.data(), end, parsed);
    if (code != std::errc() || stop != end || value.empty()) return false;
    if (parsed < low || parsed > high) return false;
    number = parsed;
    return true;
}

bool number_option(std::string_view name, std::string_view value, uint32_t low, uint32_t high,
                   uint32_t& number, std::string& error) {
    if (parse_number(value, low, high, number)) return true;
    error = std::string(name) + " takes a number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not '" + std::string(value) + "'";
    return false;
}

bool choice_option(std::string_view name, std::string_view value, std::span<const Choice> choices,
                   std::string& text, std::string& error) {
    for (const Choice& choice : choices) {
        if (value == choice.word) {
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
    if (!to_pdf_doc_encoding(value, encoded, error)) {
        error = std::string(name) + " text " + error;
        return false;
    }
    if (encoded.size() < kMinInfoTextLength || encoded.size() > kMaxInfoTextLength) {
        error = std::string(name) + " takes a text of " + std::to_string(kMinInfoTextLength) +
                " to " + std::to_string(kMaxInfoTextLength) + " characters";
        return false;
    }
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
    std::array<Choice, std::size(kCodingRules) + 1> choices{};
    choices[0] = {"auto", nullptr};
    constexpr size_t kRuleCount = std::size(kCodingRules);
    for (size_t i = 0; i < kRuleCount; ++i)
        choices[i + 1] = {kCodingRules[i].word, kCodingRules[i].option};
    return choices;
}();
// The fast transform's key text really ends in a blank.
const Choice kDctMethods[] = {{"islow", nullptr}, {"ifast", "DCT_IFAST "}, {"float", "DCT_FLOAT"}};

const OptionDefinition kOptions[] = {
    {"Output", 'o', "output", "FILE", "the PDF (-: standard output); new, unless:",
     [](Settings& s, std::string_view v, std::string& e) {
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
         if (!number_option("--threads", v, 1, kMaxFlateThreads, n, e)) return false;
         s.flateThreads = n;
         return true;
     }},
    {nullptr, 0, "fast-deflate", nullptr, "Flate through libdeflate (the default): faster, smaller",
     [](Settings& s, std::string_view, std::string&) {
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
         s.encryptBitsGiven = !v.empty();
         if (v.empty() || v == "aes256") {
             s.encryptBits = 256;
             return true;
         }
         if (v != "40" && v != "128") {
             e = "--encrypt takes aes256|128|40, not '" + std::string(v) + "'";
             return false;
         }
         s.encryptBits = v == "40" ? 40 : 128;
         return true;
     }},
    {nullptr, 0, "owner-password-file", "FILE", "owner password: first line of FILE (-: stdin)",
     [](Settings& s, std::string_view v, std::string& e) {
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
         if (!number_option("--dpi", v, kMinDotsPerInch, kMaxDotsPerInch, dpi, e)) return false;
         s.pixelsPerMeter = pixels_per_meter(dpi);
         return true;
     }},
    {nullptr, 0, "page-size", "SIZE", "A0-A6|B4|B5|Letter|Legal|Tabloid|WxH+unit (x297mm)",
     [](Settings& s, std::string_view v, std::string& e) { return parse_page_size(v, s.page, e); }},
    {nullptr, 0, "fit", "MODE", "into|fill|exact|shrink|enlarge (default into)",
     [](Settings& s, std::string_view v, std::string& e) {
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
         s.action = Action::Version;
         return true;
     }},
    {nullptr, 'h', "help", nullptr, "print this help",
     [](Settings& s, std::string_view, std::string&) {
         s.action = Action::Help;
         return true;
     }},
};

const OptionDefinition* find_long(std::string_view name) {
    for (const OptionDefinition& definition : kOptions)
        if (name == definition.longName) return &definition;
    return nullptr;
}

const OptionDefinition* find_short(char name) {
    for (const OptionDefinition& definition : kOptions)
        if (definition.shortName != 0 && definition.shortName == name) return &definition;
    return nullptr;
}

std::string display_name(const OptionDefinition& definition) {
    return std::string("--") + definition.longName;
}

// An unknown option is named without anything after '=', which could be a password.
std::string unknown_option_error(std::string_view argument) {
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name.find("password") != std::string_view::npos)
        return "passwords are never taken on the command line: use --owner-password-file, "
               "--user-password-file or the VR8PDF_OWNER_PASSWORD / VR8PDF_USER_PASSWORD variables";
    return "unknown option " + std::string(name);
}

bool check_combination(const Settings& s, std::string& error) {
    if (s.action != Action::Run) return true;
    if (s.inputs.empty()) {
        error = "no INPUT given";
        return false;
    }
    if (s.output.empty() == s.eachDirectory.empty()) {
        error = s.output.empty() ? "give -o OUTPUT.pdf or --each DIR"
                                 : "-o and --each exclude each other";
        return false;
    }
    if (s.append && s.replace) {
        error = "--append and --replace exclude each other";
        return false;
    }
    if (s.skipExisting && (s.append || s.replace)) {
        error = s.append ? "--skip-existing and --append exclude each other"
                         : "--skip-existing and --replace exclude each other";
        return false;
    }
    if (s.output == kStandardStream) {
        if (s.append || s.replace || s.skipExisting) {
            error =
                "-o - writes a new PDF to standard output: it takes neither --append, "
                "--replace nor --skip-existing";
            return false;
        }
        if (isatty(STDOUT_FILENO)) {
            error = "-o - would write the PDF to the terminal: redirect standard output";
            return false;
        }
    }
    const long fromStandardInput = std::count(s.inputs.begin(), s.inputs.end(), kStandardStream);
    if (fromStandardInput > 1) {
        error = "standard input (-) can be read only once";
        return false;
    }
    if (fromStandardInput == 1 &&
        (s.ownerPasswordFile == kStandardStream || s.userPasswordFile == kStandardStream)) {
        error = "standard input cannot bring both an image and a password";
        return false;
    }
    if (s.jobsGiven && s.eachDirectory.empty()) {
        error = "--jobs only applies with --each (the pages of one file are written in order)";
        return false;
    }
    const bool securityDetail = !s.ownerPasswordFile.empty() || !s.userPasswordFile.empty() ||
                                s.noPrint || s.noModify || s.noCopy || s.noAnnotate;
    if (securityDetail && s.encryptBits == 0) {
        error = "password files and --no-print/--no-modify/--no-copy/--no-annotate need --encrypt";
        return false;
    }
    if (s.ownerPasswordFile == "-" && s.userPasswordFile == "-") {
        error = "only one password can come from standard input";
        return false;
    }
    if (s.fitGiven && s.page.paperWidth == 0 && s.page.paperHeight == 0) {
        error = "--fit needs --page-size: without it the page is the picture's size";
        return false;
    }
    if (!check_page_request(s.page, error)) return false;
    if (!s.eachDirectory.empty()) {
        std::set<std::string> names;
        for (const std::string& input : s.inputs) {
            const std::string name = each_output_name(s.eachDirectory, input);
            if (!names.insert(name).second) {
                error = "--each: two inputs would both be written to " + name;
                return false;
            }
        }
    }
    return true;
}

bool apply_option(const OptionDefinition& definition, Settings& settings, const std::string* value,
                  std::string& error) {
    if (definition.valueName != nullptr && value == nullptr) {
        error = display_name(definition) + " needs " + definition.valueName;
        return false;
    }
    if (definition.valueName == nullptr && value != nullptr) {
        error = display_name(definition) + " takes no value";
        return false;
    }
    return definition.apply(
        settings, value != nullptr ? std::string_view(*value) : std::string_view(), error);
}

}  // namespace

std::vector<OptionEntry> option_table() {
    std::vector<OptionEntry> entries;
    for (const OptionDefinition& definition : kOptions)
        entries.push_back({definition.section, definition.shortName, definition.longName,
                           definition.valueName, definition.valueName == kEncryptValueName,
                           definition.help});
    return entries;
}

int32_t pixels_per_meter(uint32_t dotsPerInch) {
    // 1 inch = 0.0254 m.
    return static_cast<int32_t>((static_cast<uint64_t>(dotsPerInch) * 10000 + 127) / 254);
}

bool parse_arguments(const std::vector<std::string>& arguments, Settings& settings,
                     std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            settings.inputs.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDefinition* definition = nullptr;
        std::string value;
        bool hasValue = false;
        if (argument[1] == '-') {
            const size_t equals = argument.find('=');
            definition = find_long(std::string_view(argument).substr(
                2, equals == std::string::npos ? std::string::npos : equals - 2));
            if (definition != nullptr && equals != std::string::npos) {
                value = argument.substr(equals + 1);
                hasValue = true;
            }
        } else {
            definition = find_short(argument[1]);
            if (definition != nullptr && argument.size() > 2) {
                if (definition->valueName == nullptr)
                    definition = nullptr;  // no bundled flags
                else {
                    value = argument.substr(2);
                    hasValue = true;
                }
            }
        }
        if (definition == nullptr) {
            error = unknown_option_error(argument);
            return false;
        }
        if (definition->valueName == kEncryptValueName && !hasValue) {
            if (i + 1 < arguments.size() && is_encrypt_strength(arguments[i + 1]))
                value = arguments[++i];
            hasValue = true;
        }
        if (definition->valueName != nullptr && !hasValue) {
            if (i + 1 >= arguments.size()) {
                error = display_name(*definition) + " needs " + definition->valueName;
                return false;
            }
            value = arguments[++i];
            hasValue = true;
        }
        if (!apply_option(*definition, settings, hasValue ? &value : nullptr, error)) return false;
    }
    return check_combination(settings, error);
}

std::string help_text(const std::string& installedPlugin) {
    std::string text =
        "Usage: vr8pdf [OPTIONS] -o OUTPUT.pdf INPUT...\n"
        "       vr8pdf [OPTIONS] --append -o OUTPUT.pdf INPUT...\n"
        "       vr8pdf [OPTIONS] --each DIR INPUT...\n"
        "Turns images into PDF pages through the VR8PDF.del plug-in: every page of every\n"
        "INPUT becomes one page, in the order given. INPUT - is standard input.\n";
    for (const OptionDefinition& definition : kOptions) {
        if (definition.section != nullptr) text += std::string("\n") + definition.section + ":\n";
        std::string left = definition.shortName != 0
                               ? std::string("  -") + definition.shortName + ", "
                               : std::string("      ");
        left += display_name(definition);
        if (definition.valueName != nullptr) left += std::string(" ") + definition.valueName;
        left.resize(std::max<size_t>(left.size() + 2, 34), ' ');
        text += left + definition.help + "\n";
    }
    text +=
        "\nPasswords never come from the command line. Without a password file they come\n"
        "from VR8PDF_OWNER_PASSWORD and VR8PDF_USER_PASSWORD, else vr8pdf asks on the\n"
        "terminal. A password is UTF-8: RC4 files keep at most " +
        std::to_string(kMaxPasswordLength) +
        " bytes of it in\n"
        "PDFDocEncoding (ASCII and Latin-1 characters), AES-256 files at most " +
        std::to_string(kMaxPreparedPasswordLength) +
        "\nbytes, without the characters that readers change (non-ASCII spaces,\n"
        "invisible ones, those NFKC changes). The owner password must not be empty,\n"
        "an empty user password lets anyone open the file. Pages appended to an\n"
        "encrypted file need the same --encrypt, passwords and --no-* options as the\n"
        "file's first page. Texts of the document information are UTF-8, written in\n"
        "PDFDocEncoding: a character that it has no place for is refused.\n"
        "\nInputs: BMP (uncompressed, bit fields, RLE4, RLE8), PNG, JPEG, TIFF (every\n"
        "page), PNM (PBM, PGM, PPM; every image of a sequence), JPEG 2000 (JP2 and\n"
        "codestreams, carried as they are unless -c asks otherwise), GIF and WebP (every\n"
        "frame, composed as a viewer shows it; --first-frame: the first only),\n"
        "recognised by their content. A GIF frame of at most 256 colours is 8-bit\n"
        "indexed, lossy WebP is decoded as libwebp decodes it. Gray becomes 8-bit indexed, PNG, "
        "TIFF and BMP alpha goes\n"
        "with the page as a soft mask (--flatten lays it on white), 16-bit samples\n"
        "become 8-bit, an orientation tag is applied, and an ICC profile goes with the\n"
        "page (--to-srgb converts to sRGB instead; CMYK is converted, a CMYK JPEG\n"
        "carried with its profile, and --keep-colors keeps its samples and leaves the\n"
        "profile out). An input is refused when it\n"
        "is wider or higher than " +
        std::to_string(reader::kMaxImageSide) + " pixels, when a page has more than\n" +
        std::to_string(reader::kMaxImageBytes) +
        " bytes of rows, when it must be decoded whole (interlaced PNG,\n"
        "progressive JPEG, some TIFF) and needs more than " +
        std::to_string(reader::kMaxBufferedBytes >> 20) +
        " MiB for that, when its file\n"
        "is far too small to hold a picture of its size (a decoding bomb), or when any\n"
        "of its rows cannot be decoded.\n"
        "Flate pages are the same bytes on any number of threads (--threads);\n"
        "several --jobs at once take 1 thread each, so that they share the cores.\n"
        "\nWithout --page-size a page is the picture's size at its resolution in exact\n"
        "points, which keeps its aspect ratio (--whole-points: in whole points, as\n"
        "earlier versions), plus the margins. With it, the picture is placed inside the\n"
        "margins by --fit: into (whole, centred), fill (the area covered, cut at the\n"
        "page's edges), exact (stretched), shrink or enlarge (only a larger or smaller\n"
        "picture). SIZE is A0-A6, B4, B5, Letter, Legal, Tabloid or WxH with a unit\n"
        "(210x297mm, 8.5x11in); a side left out (x297mm) follows the picture. A side\n"
        "is at most 14400 points. Without a paper size no side is under 3 points or\n"
        "over 14400: another resolution brings the page within, and a file's own\n"
        "resolution is believed within 1-100000 dpi only (else 72 dpi); the added\n"
        "line says so. --rotate auto turns a page by /Rotate when the picture lies\n"
        "the other way than the paper, so that it fills the sheet; the pixels are\n"
        "never turned.\n"
        "\nLossless unless you ask: a JPEG input's own data is carried into the page\n"
        "as it is, every other page is the input's pixels exactly (G4 for bilevel\n"
        "pages, Flate for the others). A JPEG that its EXIF orientation turns is\n"
        "carried on a page turned by /Rotate; one that it mirrors, or whose data the\n"
        "plug-in does not take, gets an exact Flate page. A TIFF page of Group 3 or 4\n"
        "data in one strip carries it as it is, and so does a PNG of 8-bit gray,\n"
        "palette or RGB samples its IDAT data (Flate options code its rows).\n"
        "-c jpeg or --quality code colour pages as JPEG (Flate when wider than the\n"
        "65500 pixels of the JPEG coder), a JPEG input at the quality estimated from\n"
        "its own tables unless --quality gives one. G3, G4 and RLE apply to bilevel\n"
        "pages only, JPEG to colour pages\n"
        "only; another page gets the coding it gets without -c (never JPEG unless a\n"
        "quality is given), and the added line says why. Flate filters the rows of colour\n"
        "and gray pages as PNG does (libpng chooses a filter for each row), which makes\n"
        "photos and gradients much smaller for a little more time; the index bytes of\n"
        "other 8-bit pages only with --png-filter (dithered pictures grow from it);\n"
        "the default deflater gives such rows None, or Up where that breaks them less.\n"
        "\nAn existing OUTPUT is never changed unless asked: --append adds pages to it\n"
        "(an incremental update), --replace overwrites it; an empty file counts as\n"
        "absent. --skip-existing leaves one that is a complete PDF of vr8pdf's as it\n"
        "is and counts it as done, so that a batch run again converts only the rest.\n"
        "A new file is written beside OUTPUT and renamed into place once\n"
        "complete, with the old file's owner, group and mode where you may give them;\n"
        "another name of the old file (a hard link) keeps the old content.\n"
        "Only one vr8pdf run writes an OUTPUT at a time; another waits for it\n"
        "(with --no-wait, fails). When an export fails, OUTPUT is cut back to what it\n"
        "was before the page; when a run is killed, the next run on OUTPUT first rolls\n"
        "back what it left. No run ever damages a document.\n"
        "\nThe plug-in is VR8PDF_PLUGIN when set, else VR8PDF.del beside vr8pdf, else\n"
        "../lib/vr8pdf/VR8PDF.del from vr8pdf's folder, here\n  " +
        installedPlugin +
        "\nExit status: 0 every page written, 1 an input or an export failed, 2 a usage\n"
        "error (an existing OUTPUT without --append or --replace, or an OUTPUT that is\n"
        "not a regular file).\n";
    return text;
}

std::string each_output_name(const std::string& directory, const std::string& input) {
    std::string name = input == kStandardStream ? "stdin" : input;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (name.empty()) name = "page";
    std::string folder = directory;
    if (folder.back() != '/') folder += '/';
    return folder + name + ".pdf";
}

}  // namespace command
