// The codings a benchmark run compares, by the names the run script uses.
#pragma once

#include <cstdint>
#include <string>

#include "bench/images.h"

namespace bench {

enum class Coding { FlateOff, FlateOn, Dct, G3, G4, Lzw, RunLength };

struct CodingChoice {
    Coding coding = Coding::FlateOff;
    bool encrypted = false;     // RC4 with 128-bit keys
    bool aes256 = false;        // AES-256 ("ENCRYPT_AES256")
    uint32_t flateThreads = 0;  // "FLATE_THREADS" for the export; 0: not given
};

// "flate-off", "flate-on", "dct", "g3", "g4", "lzw", "rle", each optionally
// followed by "+enc128" or "+aes256" and, for the Flate codings, "+tN" (N threads).
bool parse_coding(const std::string& word, CodingChoice& choice);

// Whether the plug-in serves the coding at the image's depth (it would pick
// another coding otherwise, and the comparison would mean nothing).
bool coding_serves(Coding coding, uint16_t bitCount);

// The JPEG quality of every DCT figure.
constexpr int kJpegQuality = 75;

// What the coded image data starts with in the PDF: the /Filter name.
const char* pdf_filter_name(Coding coding);

}  // namespace bench
