#include "command/coded.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "command/settings.h"

namespace command {
namespace {

// The clockwise turn that shows a JPEG's stored frame as its EXIF orientation
// says, where a turn does it (3: half, 6: a quarter right, 8: a quarter left);
// mirrored orientations (2, 4, 5, 7) have none, -1.
int32_t exif_turn(int orientation) {
    switch (orientation) {
        case 1:
            return 0;
        case 3:
            return 180;
        case 6:
            return 90;
        case 8:
            return 270;
        default:
            return -1;
    }
}

uint32_t big_endian32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kPngLengthLimit = 0x7FFFFFFF;  // PNG's largest chunk

struct PngChunk {
    uint32_t payload;  // where its data starts in the file
    uint32_t length;
    const uint8_t* type;
};

// The chunk at `at`, its length within the file and PNG's limit and its CRC right.
bool read_chunk(const InputCopy& file, uint64_t at, PngChunk& chunk, std::string& error) {
    if (at + 12 > file.size()) {
        error = "its chunks are cut short";
        return false;
    }
    const uint8_t* head = file.data() + at;
    chunk.length = big_endian32(head);
    if (chunk.length > kPngLengthLimit || at + 12 + chunk.length > file.size()) {
        error = "a chunk runs past the end of the file";
        return false;
    }
    chunk.type = head + 4;
    chunk.payload = static_cast<uint32_t>(at + 8);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), head + 4, 4 + chunk.length);
    if (crc != big_endian32(head + 8 + chunk.length)) {
        error = "a chunk's CRC is wrong";
        return false;
    }
    return true;
}

bool is_idat(const PngChunk& chunk) {
    return std::memcmp(chunk.type, "IDAT", 4) == 0;
}

// Copies the payloads of the run of IDAT chunks from `first` on into one buffer.
bool join_idat_run(const InputCopy& file, uint64_t first, uint64_t total, PngData& data,
                   std::string& error) {
    auto joined = std::shared_ptr<std::vector<uint8_t>>(new (std::nothrow) std::vector<uint8_t>());
    if (joined == nullptr) {
        error = "out of memory for its image data";
        return false;
    }
    try {
        joined->reserve(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
        error = "out of memory for its image data";
        return false;
    }
    PngChunk chunk{};
    for (uint64_t at = first; joined->size() < total;
         at = uint64_t{chunk.payload} + chunk.length + 4) {
        if (!read_chunk(file, at, chunk, error)) return false;
        joined->insert(joined->end(), file.data() + chunk.payload,
                       file.data() + chunk.payload + chunk.length);
    }
    data.bytes = joined->data();
    data.length = static_cast<uint32_t>(joined->size());
    data.joined = std::move(joined);
    return true;
}

}  // namespace

bool find_png_data(const InputCopy& file, PngData& data, std::string& error) {
    data = {};
    if (file.size() < sizeof kPngSignature ||
        std::memcmp(file.data(), kPngSignature, sizeof kPngSignature) != 0) {
        error = "not a PNG file";
        return false;
    }
    uint64_t first = 0, total = 0;
    uint32_t chunks = 0;
    bool runEnded = false;
    PngChunk chunk{};
    for (uint64_t at = sizeof kPngSignature;; at = uint64_t{chunk.payload} + chunk.length + 4) {
        if (!read_chunk(file, at, chunk, error)) return false;
        if (std::memcmp(chunk.type, "IEND", 4) == 0) break;
        if (!is_idat(chunk)) {
            runEnded = chunks > 0;
            continue;
        }
        if (runEnded) {
            error = "its IDAT chunks are not one run";
            return false;
        }
        if (chunks++ == 0) first = at;
        total += chunk.length;
    }
    if (total == 0) {
        error = "it holds no image data";
        return false;
    }
    if (chunks == 1) {
        data.bytes = file.data() + first + 8;
        data.length = static_cast<uint32_t>(total);
        return true;
    }
    return join_idat_run(file, first, total, data, error);
}

bool InputCopy::copy(const reader::InputFile& file, std::string& error) {
    bytes_.clear();
    if (file.size() == 0) {
        error = "the file is empty";
        return false;
    }
    if (file.size() > UINT32_MAX) {
        error = "larger than 4 GiB";
        return false;
    }
    try {
        bytes_.resize(static_cast<size_t>(file.size()));
    } catch (const std::bad_alloc&) {
        error = "out of memory for a copy of the file";
        return false;
    }
    if (file.read_unchanged(0, bytes_.data(), bytes_.size())) return true;
    bytes_.clear();
    error = reader::kInputChanged;
    return false;
}

std::string jpeg_carry_obstacle(const std::string& input, const reader::ImageInfo& info) {
    if (!info.codedJpeg) return "not carried: its CMYK colours are converted to sRGB";
    if (exif_turn(info.codedOrientation) < 0) return "not carried: its EXIF orientation mirrors it";
    if (input == kStandardStream) return "not carried: read from standard input";
    return "";
}

bool lay_out_stored_frame(const PageRequest& request, const reader::ImageInfo& info,
                          BITMAPINFOHEADER& header, PagePlan& plan) {
    const int32_t turn = exif_turn(info.codedOrientation);
    if (turn <= 0) return turn == 0;
    PageRequest stored = request;
    if (turn != 180) {
        // The reader turned the header with the pixels; the frame lies across it.
        std::swap(header.biWidth, header.biHeight);
        std::swap(header.biXPelsPerMeter, header.biYPelsPerMeter);
        header.biSizeImage = reader::bitmap_row_size(header.biWidth, header.biBitCount) *
                             static_cast<uint32_t>(header.biHeight);
        // Laid out on the paper as it lies before the turn, the frame fills it as
        // the turned picture fills the paper when shown; the layout is centred, so
        // the turn moves nothing else.
        std::swap(stored.paperWidth, stored.paperHeight);
        std::swap(stored.marginX, stored.marginY);
    }
    std::string unused;
    return plan_page(stored, header, plan, unused) && turn_page(plan, turn);
}

}  // namespace command
