// The codings of the image data: one table that names each (the "PDF_COMPRESS"
// text that asks for it, its name for people, the vr8pdf command's word, the
// PDF filter that decodes it) and says which bit depth may have which. The
// plug-in reads it when it chooses a page's coding and writes the filter; a
// host reads it to know in advance what a page will get.
#pragma once

#include <cstdint>
#include <cstring>

enum : uint32_t {
    kCompressionG3 = 1,
    kCompressionG4 = 2,
    kCompressionLzw = 4,
    kCompressionRunLength = 8,
    kCompressionDct = 16,
    kCompressionFlate = 32
};

struct CodingRule {
    const char* option;  // the "PDF_COMPRESS" text that asks for it
    uint32_t compression;
    bool bilevel, indexed, colour;  // the depths (1; 4 and 8; 24) it may code
    const char* name;               // as the user knows it
    const char* word;               // the vr8pdf command's -c word
    const char* filter;             // the /Filter of the image stream
};

// Any other "PDF_COMPRESS" text but "NONE" asks for Flate; "FLATE" is the name
// hosts use. In the order the command lists its words.
inline constexpr CodingRule kCodingRules[] = {
    {"FLATE", kCompressionFlate, true, true, true, "Flate", "flate", "FlateDecode"},
    {"JPEG", kCompressionDct, false, false, true, "JPEG", "jpeg", "DCTDecode"},
    {"CCITTFax3Decode", kCompressionG3, true, false, false, "CCITT G3", "g3", "CCITTFaxDecode"},
    {"CCITTFax4Decode", kCompressionG4, true, false, false, "CCITT G4", "g4", "CCITTFaxDecode"},
    {"LZWDecode", kCompressionLzw, true, true, true, "LZW", "lzw", "LZWDecode"},
    {"RunLengthDecode", kCompressionRunLength, true, false, false, "RunLength", "rle",
     "RunLengthDecode"},
};

// The row of a coding; any code outside the table is Flate's.
constexpr const CodingRule& coding_rule(uint32_t compression) {
    for (const CodingRule& rule : kCodingRules)
        if (rule.compression == compression) return rule;
    return kCodingRules[0];
}

// The DCT coder's quality when "LOSSY_QUALITY" gives none, and the widest and
// highest picture it can code (libjpeg's JPEG_MAX_DIMENSION).
inline constexpr int kDefaultDctQuality = 75;
inline constexpr int32_t kMaxDctSide = 65500;

// The coding a "PDF_COMPRESS" text asks for: 0 for none (absent or "NONE").
inline uint32_t requested_compression(const char* text) {
    if (text == nullptr || std::strcmp(text, "NONE") == 0) return 0;
    for (const CodingRule& rule : kCodingRules)
        if (std::strcmp(text, rule.option) == 0) return rule.compression;
    return kCompressionFlate;
}

// Without a request the depth's own: Group 4 for bilevel, DCT for colour, Flate
// for indexed images.
constexpr uint32_t default_compression(uint32_t bitCount) {
    return bitCount == 1 ? kCompressionG4 : bitCount == 24 ? kCompressionDct : kCompressionFlate;
}

// Bitmaps of 16-bit samples (16 gray, 48 RGB): Flate alone has the predictors
// and the depth for them.
constexpr bool depth_takes_only_flate(uint32_t bitCount) {
    return bitCount == 16 || bitCount == 48;
}

// Bitmaps of four 8-bit ink samples a pixel: Flate alone codes them as they are.
constexpr bool depth_takes_only_flate_inks(uint32_t bitCount) {
    return bitCount == 32;
}

// What the bit depth allows of the request, else the depth's own coding.
constexpr uint32_t compression_for_depth(uint32_t bitCount, uint32_t request) {
    if (depth_takes_only_flate(bitCount) || depth_takes_only_flate_inks(bitCount))
        return kCompressionFlate;
    for (const CodingRule& rule : kCodingRules) {
        if (rule.compression != request) continue;
        const bool allowed = bitCount == 1    ? rule.bilevel
                             : bitCount == 24 ? rule.colour
                                              : rule.indexed;
        return allowed ? request : default_compression(bitCount);
    }
    return default_compression(bitCount);
}
