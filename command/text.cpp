// UTF-8 texts of the command line in PDFDocEncoding, the one-byte encoding that
// readers apply to a text string without a byte order mark (PDF 1.7, Annex D):
// ASCII, Latin-1 from 0xA1 on, and in 0x18 to 0x1F and 0x80 to 0xA0 the accents,
// punctuation and letters that Latin-1 lacks. The plug-in writes the bytes as
// they come.
#include <cstdio>
#include <string_view>

#include "command/settings.h"
#include "command/text.h"

namespace command {
namespace {

struct Mapping {
    unsigned char code;
    char32_t character;
};

// The codes whose character is not the Latin-1 one of the same number.
constexpr Mapping kSpecialCodes[] = {
    {0x18, 0x02D8}, {0x19, 0x02C7}, {0x1A, 0x02C6}, {0x1B, 0x02D9}, {0x1C, 0x02DD}, {0x1D, 0x02DB},
    {0x1E, 0x02DA}, {0x1F, 0x02DC}, {0x80, 0x2022}, {0x81, 0x2020}, {0x82, 0x2021}, {0x83, 0x2026},
    {0x84, 0x2014}, {0x85, 0x2013}, {0x86, 0x0192}, {0x87, 0x2044}, {0x88, 0x2039}, {0x89, 0x203A},
    {0x8A, 0x2212}, {0x8B, 0x2030}, {0x8C, 0x201E}, {0x8D, 0x201C}, {0x8E, 0x201D}, {0x8F, 0x2018},
    {0x90, 0x2019}, {0x91, 0x201A}, {0x92, 0x2122}, {0x93, 0xFB01}, {0x94, 0xFB02}, {0x95, 0x0141},
    {0x96, 0x0152}, {0x97, 0x0160}, {0x98, 0x0178}, {0x99, 0x017D}, {0x9A, 0x0131}, {0x9B, 0x0142},
    {0x9C, 0x0153}, {0x9D, 0x0161}, {0x9E, 0x017E}, {0xA0, 0x20AC},
};

// The code of `character`, or -1 where it has none. 0x7F, 0x9F and 0xAD are
// undefined, and of the control characters only tab, line feed and carriage
// return have a place.
int pdf_doc_code(char32_t character) {
    if (character == 0x09 || character == 0x0A || character == 0x0D)
        return static_cast<int>(character);
    if (character >= 0x20 && character <= 0x7E) return static_cast<int>(character);
    if (character >= 0xA1 && character <= 0xFF && character != 0xAD)
        return static_cast<int>(character);
    for (const Mapping& mapping : kSpecialCodes)
        if (mapping.character == character) return mapping.code;
    return -1;
}

}  // namespace

// The next character of `text` from `at`, or false for bytes that are not UTF-8
// (overlong forms and surrogates included).
bool next_utf8_character(std::string_view text, size_t& at, char32_t& character) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        character = lead;
        ++at;
        return true;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
        character = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
        character = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
        character = lead & 0x07;
    } else {
        return false;
    }
    if (text.size() - at < length) return false;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return false;
        character = character << 6 | (byte(at + i) & 0x3F);
    }
    if (character < least || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
        return false;
    at += length;
    return true;
}

namespace {

std::string code_point(char32_t character) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(character));
    return text;
}

}  // namespace

bool to_pdf_doc_encoding(std::string_view utf8, std::string& encoded, std::string& error) {
    encoded.clear();
    for (size_t at = 0; at < utf8.size();) {
        const size_t start = at;
        char32_t character = 0;
        if (!next_utf8_character(utf8, at, character)) {
            error = "is not valid UTF-8 (at byte " + std::to_string(start + 1) + ")";
            return false;
        }
        const int code = pdf_doc_code(character);
        if (code < 0) {
            const bool printable =
                character >= 0x20 && character != 0x7F && !(character >= 0x80 && character < 0xA0);
            error = "holds " +
                    (printable ? "'" + std::string(utf8.substr(start, at - start)) + "' "
                               : std::string()) +
                    "(" + code_point(character) +
                    "), which PDFDocEncoding, the text encoding of the document information, "
                    "has no place for";
            return false;
        }
        encoded.push_back(static_cast<char>(code));
    }
    // Readers take a text that begins with these bytes for UTF-16 or UTF-8.
    if (encoded.compare(0, 2, "\xFE\xFF") == 0 || encoded.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        error = "begins with characters that readers take for the mark of a Unicode text";
        return false;
    }
    return true;
}

bool to_pdf_doc_password(std::string_view given, std::string& encoded) {
    encoded.clear();
    for (size_t at = 0; at < given.size();) {
        char32_t character = 0;
        if (!next_utf8_character(given, at, character)) {
            encoded.assign(given);
            return true;
        }
        // Readers differ on the codes where PDFDocEncoding is not Latin-1 (pdf.js
        // takes "€" as 0xAC), so only the codes that both give are taken.
        const int code = pdf_doc_code(character);
        if (code < 0 || static_cast<char32_t>(code) != character) return false;
        encoded.push_back(static_cast<char>(code));
    }
    return true;
}

std::string input_label(const std::string& input) {
    return input == kStandardStream ? "standard input" : input;
}

}  // namespace command
