#include "bench/codings.h"

namespace bench {

bool parse_coding(const std::string& word, CodingChoice& choice) {
    static const struct {
        const char* name;
        Coding coding;
    } kNames[] = {{"flate-off", Coding::FlateOff},
                  {"flate-on", Coding::FlateOn},
                  {"dct", Coding::Dct},
                  {"g3", Coding::G3},
                  {"g4", Coding::G4},
                  {"lzw", Coding::Lzw},
                  {"rle", Coding::RunLength}};
    const std::string suffix = "+enc128";
    std::string base = word;
    choice.encrypted = false;
    if (base.size() > suffix.size() &&
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
        choice.encrypted = true;
        base.resize(base.size() - suffix.size());
    }
    for (const auto& entry : kNames) {
        if (base == entry.name) {
            choice.coding = entry.coding;
            return true;
        }
    }
    return false;
}

bool coding_serves(Coding coding, uint16_t bitCount) {
    switch (coding) {
        case Coding::FlateOff:
        case Coding::Lzw:
            return true;
        case Coding::FlateOn:  // whole-byte samples; indexes as gray bytes ("COLORTYPE" 0)
            return bitCount == 24 || bitCount == 8;
        case Coding::Dct:
            return bitCount == 24;
        default:
            return bitCount == 1;
    }
}

const char* pdf_filter_name(Coding coding) {
    switch (coding) {
        case Coding::Dct:
            return "DCTDecode";
        case Coding::G3:
        case Coding::G4:
            return "CCITTFaxDecode";
        case Coding::Lzw:
            return "LZWDecode";
        case Coding::RunLength:
            return "RunLengthDecode";
        default:
            return "FlateDecode";
    }
}

}  // namespace bench
