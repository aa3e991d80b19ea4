// The benchmark's pictures, made from nothing but their kind and size so that
// every process of a run (the exports, the codecs alone, the files the other
// converters read) sees exactly the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vrxdl.h"

namespace bench {

enum class ImageKind {
    Photo,    // 24 bits: smooth shading, edges and sensor noise
    Indexed,  // 8 bits: the photo dithered to a fixed table of 256 colours
    Text,     // 1 bit: a page of printed text, black on white
    Render,   // 24 bits: a desktop background render, soft gradients dithered to 8 bits
    Screen,   // 8 bits: a screenshot in a palette of flat colours: windows, bars, text
};

// Rows in the host's layout: top-down here, each `stride` bytes (a multiple of
// 4), 24-bit pixels blue-green-red, 1-bit pixels most significant bit first.
struct Image {
    ImageKind kind = ImageKind::Photo;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitCount = 0;
    uint32_t stride = 0;
    std::vector<RGBQUAD> palette;  // 256 entries for Indexed, black then white for Text
    std::vector<uint8_t> rows;     // top-down
};

bool parse_image_kind(const std::string& word, ImageKind& kind);
const char* image_kind_name(ImageKind kind);

// Limits that keep the row bytes within what a 32-bit host can hand over.
constexpr uint32_t kMaxSide = 20000;

Image make_image(ImageKind kind, uint32_t width, uint32_t height);

// The same rows bottom-up, as a BITMAPINFO-described bitmap sits in memory.
std::vector<uint8_t> bottom_up_rows(const Image& image);

// Top-down rows as the codec libraries take them: red-green-blue for 24 bits,
// the index or bit rows unchanged otherwise, without padding.
std::vector<uint8_t> library_rows(const Image& image);
uint32_t library_row_size(const Image& image);
// Row `y` of those, into `to` (library_row_size bytes).
void library_row(const Image& image, uint32_t y, uint8_t* to);

}  // namespace bench
