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
    choice = CodingChoice{};
    const size_t plus = word.find('+');
    const std::string base = word.substr(0, plus);
    for (size_t at = plus; at != std::string::npos;) {
        const size_t next = word.find('+', at + 1);
        const std::string suffix =
            word.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (suffix == "enc128") {
            choice.encrypted = true;
        } else if (suffix == "aes256") {
            choice.aes256 = true;
        } else if (suffix.size() >= 2 && suffix.size() <= 3 && suffix[0] == 't' &&
                   suffix.find_first_not_of("0123456789", 1) == std::string::npos) {
            choice.flateThreads = static_cast<uint32_t>(std::stoul(suffix.substr(1)));
        } else {
            return false;
        }
        at = next;
    }
    for (const auto& entry : kNames) {
        if (base == entry.name) {
            choice.coding = entry.coding;
            const bool flate = entry.coding == Coding::FlateOff || entry.coding == Coding::FlateOn;
            return choice.flateThreads == 0 || flate;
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
