// The lossless policy of a page: which coding it gets when the user asks for
// none, and an input file's own coded data mapped for the plug-in to carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/geometry.h"
#include "readers/image_source.h"
#include "vrxdl.h"

namespace command {

// An input file's bytes, copied into memory of our own for the plug-in to carry
// while the page's export runs: another program that truncates or rewrites the
// file meanwhile changes nothing of the copy, and a copy that another program
// changed while it was made is refused.
class InputCopy {
public:
    // False with the reason in `error`: empty, larger than an option value can
    // hold (4 GiB), out of memory, or kInputChanged when the file is no longer
    // the one opened or changed while it was copied.
    bool copy(const reader::InputFile& file, std::string& error);
    bool copied() const { return !bytes_.empty(); }
    const uint8_t* data() const { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

// A PNG's image data: its IDAT chunks' payloads, one zlib stream. The payload
// of a file's only IDAT chunk is read where the file is copied; those of several
// chunks are copied into one buffer (no larger than the file), since the plug-in
// takes the stream as one value.
struct PngData {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    std::shared_ptr<std::vector<uint8_t>> joined;  // several chunks' payloads
};

// The IDAT data of the PNG file `file` holds, every chunk's CRC checked on the
// way; false with the reason in `error` (a chunk cut short or damaged, IDAT
// chunks not one run, none at all, out of memory).
bool find_png_data(const InputCopy& file, PngData& data, std::string& error);

// Why a JPEG input's data cannot go into the page as it is, or empty when it
// can: `input` names the file ("-" is standard input), `info` its page.
std::string jpeg_carry_obstacle(const std::string& input, const reader::ImageInfo& info);

// A JPEG carried as it is keeps its frame as stored: for one whose EXIF
// orientation turns it, `header` (the reader's, of the turned picture) becomes
// the stored frame's and `plan` its page, turned by /Rotate so that it shows
// the picture upright on the paper `request` asks for. False when that page is
// beyond the plug-in's options; a JPEG shown as stored leaves both unchanged.
bool lay_out_stored_frame(const PageRequest& request, const reader::ImageInfo& info,
                          BITMAPINFOHEADER& header, PagePlan& plan);

}  // namespace command
