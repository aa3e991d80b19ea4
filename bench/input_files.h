// The benchmark's pictures as the files that the vr8pdf command and the other
// converters read: an uncompressed BMP (vr8pdf, ImageMagick), a PNG (img2pdf),
// an uncompressed TIFF (tiff2pdf) and, for colour, a PPM.
#pragma once

#include <string>

#include "bench/images.h"

namespace bench {

// Resolution written into every file and given to the in-process export.
uint32_t dots_per_inch(ImageKind kind);
int32_t pixels_per_meter(ImageKind kind);

bool write_bmp_file(const Image& image, const std::string& path, std::string& error);
// Adaptive row filters and the default zlib level, as most PNG writers make them.
bool write_png_file(const Image& image, const std::string& path, std::string& error);
bool write_tiff_file(const Image& image, const std::string& path, std::string& error);
// A photo as a baseline JPEG file of quality 90, as a camera or an editor saves it.
bool write_jpeg_file(const Image& image, const std::string& path, std::string& error);
// A bilevel page as a TIFF file of one CCITT Group 4 strip, as a scanner saves it.
bool write_g4_tiff_file(const Image& image, const std::string& path, std::string& error);
// A binary PPM (P6) of a 24-bit image, written row by row; false for other depths.
bool write_ppm_file(const Image& image, const std::string& path, std::string& error);

// A 24-bit photo as a cut-out: an RGBA PNG whose alpha is opaque inside a
// wavy, rounded shape with an edge that fades over a few dozen pixels, and
// transparent outside, as an editor saves a subject freed from its background.
bool write_rgba_png_file(const Image& image, const std::string& path, std::string& error);
// A 24-bit photo at 16 bits a sample, as a raw converter saves it: each byte
// widened, with sensor noise in the low bits, in an uncompressed RGB TIFF.
bool write_16bit_tiff_file(const Image& image, const std::string& path, std::string& error);

}  // namespace bench
