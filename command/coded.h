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

// A file's bytes read through a window of our own (256 KiB), one piece after
// another, each read between two looks at the file's identity, size and time.
class FileWindow {
public:
    explicit FileWindow(const reader::InputFile& file);
    // False when the window's buffer could not be had.
    bool ready() const { return buffer_ != nullptr; }
    uint64_t file_size() const { return file_.size(); }
    // The `count` bytes at `at` into `out`; false when the file ends before
    // them, cannot be read or changed.
    bool copy(uint64_t at, size_t count, uint8_t* out);
    // The CRC-32 of `count` bytes at `at`, onto `crc`.
    bool crc(uint64_t at, uint64_t count, uint32_t& crc);

private:
    // The window holding byte `at`: at most its size from there on.
    bool fill(uint64_t at);
    const reader::InputFile& file_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t start_ = 0;
    size_t length_ = 0;
};

// A PNG's image data, its IDAT chunks' payloads as one zlib stream, read out of
// the file for the plug-in as it asks for it ("PNG_DATA_READER"): never copied
// whole, so memory stays the window's whatever the file's size. Each read walks
// the chunks again from where the last one ended (from the first IDAT chunk
// when it asks for earlier bytes), and fails when a chunk is no longer an IDAT
// chunk within the file or the file changed since it was opened.
class IdatReader {
public:
    IdatReader(const reader::InputFile& file, uint64_t firstChunk, uint32_t length);
    bool ready() const { return window_.ready(); }
    // The record the plug-in reads through; valid as long as this reader.
    const DataReader& record() const { return record_; }
    // A read failed: the file changed under it (or could no longer be read).
    bool failed() const { return failed_; }

private:
    static int32_t VRXDL_CALL read_piece(void* context, uint32_t offset, void* buffer,
                                         int32_t count);
    bool read(uint32_t offset, uint8_t* out, uint32_t count);
    bool enter_chunk(uint64_t at, uint64_t dataOffset);
    FileWindow window_;
    uint64_t firstChunk_;
    DataReader record_{};
    bool failed_ = false;
    bool entered_ = false;
    uint64_t chunk_ = 0;        // the chunk being read: its length field in the file
    uint32_t chunkLength_ = 0;  // its payload's bytes
    uint64_t chunkData_ = 0;    // where its payload starts in the data
};

// A PNG's image data for the plug-in to carry.
struct PngData {
    std::shared_ptr<IdatReader> reader;
};

// The IDAT data of the PNG file `file` (read through a window), every chunk's
// CRC checked on the way; false with the reason in `error` (a chunk cut short
// or damaged, IDAT chunks not one run, none at all, more than 4 GiB, out of
// memory, or kInputChanged when the file cannot be read or changed).
bool find_png_data(const reader::InputFile& file, PngData& data, std::string& error);

// Whether the plug-in's refusal of the page's PNG data, or of its end (code 5),
// came from a file that changed while the plug-in read it.
bool png_data_changed(const PngData& data, const reader::InputFile* file);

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
