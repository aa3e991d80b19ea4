#include "command/coded.h"

#include <zlib.h>

#include <algorithm>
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

constexpr size_t kWindowSize = 256 * 1024;

// The chunk's length and type, its length within PNG's limit and the file.
struct PngChunk {
    uint64_t at;  // its length field
    uint32_t length;
    uint8_t type[4];
    uint64_t payload() const { return at + 8; }
    uint64_t next() const { return at + 12 + length; }
};

bool read_chunk_head(FileWindow& window, uint64_t at, PngChunk& chunk, std::string& error) {
    uint8_t head[8];
    if (at + 12 > window.file_size()) {
        error = "its chunks are cut short";
        return false;
    }
    if (!window.copy(at, sizeof head, head)) {
        error = reader::kInputChanged;
        return false;
    }
    chunk.at = at;
    chunk.length = big_endian32(head);
    std::memcpy(chunk.type, head + 4, 4);
    if (chunk.length > kPngLengthLimit || chunk.next() > window.file_size()) {
        error = "a chunk runs past the end of the file";
        return false;
    }
    return true;
}

// The chunk at `at` with its CRC right.
bool read_chunk(FileWindow& window, uint64_t at, PngChunk& chunk, std::string& error) {
    if (!read_chunk_head(window, at, chunk, error)) return false;
    auto crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), chunk.type, 4));
    uint8_t stored[4];
    if (!window.crc(chunk.payload(), chunk.length, crc) ||
        !window.copy(chunk.payload() + chunk.length, sizeof stored, stored)) {
        error = reader::kInputChanged;
        return false;
    }
    if (crc != big_endian32(stored)) {
        error = "a chunk's CRC is wrong";
        return false;
    }
    return true;
}

bool is_idat(const PngChunk& chunk) {
    return std::memcmp(chunk.type, "IDAT", 4) == 0;
}

bool is_png_file(FileWindow& window, std::string& error) {
    uint8_t signature[sizeof kPngSignature];
    if (window.file_size() < sizeof signature) {
        error = "not a PNG file";
        return false;
    }
    if (!window.copy(0, sizeof signature, signature)) {
        error = reader::kInputChanged;
        return false;
    }
    if (std::memcmp(signature, kPngSignature, sizeof signature) != 0) {
        error = "not a PNG file";
        return false;
    }
    return true;
}

// The one run of IDAT chunks up to IEND: where it begins and its payloads' bytes.
bool find_idat_run(FileWindow& window, uint64_t& first, uint64_t& total, std::string& error) {
    uint32_t chunks = 0;
    bool runEnded = false;
    PngChunk chunk{};
    for (uint64_t at = sizeof kPngSignature;; at = chunk.next()) {
        if (!read_chunk(window, at, chunk, error)) return false;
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
    if (total > UINT32_MAX) {
        error = "its image data is larger than 4 GiB";
        return false;
    }
    return true;
}

}  // namespace

FileWindow::FileWindow(const reader::InputFile& file)
    : file_(file), buffer_(new (std::nothrow) uint8_t[kWindowSize]) {}

bool FileWindow::fill(uint64_t at) {
    if (at >= start_ && at - start_ < length_) return true;
    if (buffer_ == nullptr || at >= file_.size()) return false;
    const uint64_t left = file_.size() - at;
    const size_t length = left < kWindowSize ? static_cast<size_t>(left) : kWindowSize;
    length_ = 0;
    if (!file_.read_unchanged(at, buffer_.get(), length)) return false;
    start_ = at;
    length_ = length;
    return true;
}

bool FileWindow::copy(uint64_t at, size_t count, uint8_t* out) {
    for (size_t done = 0; done < count;) {
        if (!fill(at + done)) return false;
        const size_t within = static_cast<size_t>(at + done - start_);
        const size_t piece = std::min(count - done, length_ - within);
        std::memcpy(out + done, buffer_.get() + within, piece);
        done += piece;
    }
    return true;
}

bool FileWindow::crc(uint64_t at, uint64_t count, uint32_t& crc) {
    for (uint64_t done = 0; done < count;) {
        if (!fill(at + done)) return false;
        const size_t within = static_cast<size_t>(at + done - start_);
        const auto piece = static_cast<uInt>(std::min<uint64_t>(count - done, length_ - within));
        crc = static_cast<uint32_t>(crc32(crc, buffer_.get() + within, piece));
        done += piece;
    }
    return true;
}

IdatReader::IdatReader(const reader::InputFile& file, uint64_t firstChunk, uint32_t length)
    : window_(file), firstChunk_(firstChunk) {
    record_.length = length;
    record_.read = read_piece;
    record_.context = this;
}

int32_t VRXDL_CALL IdatReader::read_piece(void* context, uint32_t offset, void* buffer,
                                          int32_t count) {
    auto* reader = static_cast<IdatReader*>(context);
    if (count < 0 || buffer == nullptr) return -1;
    if (reader->read(offset, static_cast<uint8_t*>(buffer), static_cast<uint32_t>(count)))
        return count;
    reader->failed_ = true;
    return -1;
}

// The chunk at `at` holds the data from `dataOffset` on: it must still be an
// IDAT chunk within the file (the file may have changed since it was walked).
bool IdatReader::enter_chunk(uint64_t at, uint64_t dataOffset) {
    PngChunk chunk{};
    std::string unused;
    entered_ = read_chunk_head(window_, at, chunk, unused) && is_idat(chunk);
    chunk_ = at;
    chunkLength_ = chunk.length;
    chunkData_ = dataOffset;
    return entered_;
}

bool IdatReader::read(uint32_t offset, uint8_t* out, uint32_t count) {
    if (offset > record_.length || count > record_.length - offset) return false;
    if ((!entered_ || offset < chunkData_) && !enter_chunk(firstChunk_, 0)) return false;
    uint64_t at = offset;
    for (uint32_t done = 0; done < count;) {
        // Empty chunks are passed over; the walk ends at the file's end at the latest.
        while (at >= chunkData_ + chunkLength_)
            if (!enter_chunk(chunk_ + 12 + chunkLength_, chunkData_ + chunkLength_)) return false;
        const uint64_t within = at - chunkData_;
        const auto piece =
            static_cast<uint32_t>(std::min<uint64_t>(count - done, chunkLength_ - within));
        if (!window_.copy(chunk_ + 8 + within, piece, out + done)) return false;
        done += piece;
        at += piece;
    }
    return true;
}

bool find_png_data(const reader::InputFile& file, PngData& data, std::string& error) {
    data = {};
    FileWindow window(file);
    if (!window.ready()) {
        error = "out of memory for its image data";
        return false;
    }
    uint64_t first = 0, total = 0;
    if (!is_png_file(window, error) || !find_idat_run(window, first, total, error)) return false;
    auto reader = std::make_shared<IdatReader>(file, first, static_cast<uint32_t>(total));
    if (!reader->ready()) {
        error = "out of memory for its image data";
        return false;
    }
    data.reader = std::move(reader);
    return true;
}

bool png_data_changed(const PngData& data, const reader::InputFile* file) {
    return data.reader != nullptr &&
           (data.reader->failed() || (file != nullptr && !file->unchanged()));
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
