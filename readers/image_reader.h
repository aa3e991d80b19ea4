// Image files read as the plug-in takes them: a BITMAPINFOHEADER with its colour
// table, and rows of 1, 4, 8 or 24 bits per pixel in the host's layout (24-bit
// pixels blue-green-red, indexed pixels packed from the high bits down, every row
// padded with zero bytes to a multiple of 4 bytes), or, where ReadOptions keep
// 16-bit samples, of 16 (gray) or 48 (RGB) bits: big-endian samples, red first.
//
// Readers stream: a source yields its rows from the top of the image down, a few
// at a time, and holds no more than a few rows itself, except where the file
// needs more (an interlaced PNG, a progressive JPEG, a TIFF row of tiles or a
// strip of each of its planes, a picture its orientation tag turns or flips);
// kMaxBufferedBytes bounds that case. A TIFF or PNG page that claims more
// samples than its file's bytes can code (a decoding bomb), or whose data lies
// beyond the end of the file, is refused as it is opened; a row that cannot be decoded whole fails
// the page. The picture is the one viewers show: turned as its EXIF or TIFF orientation says, its
// colours converted from its ICC profile (or CMYK inks) to sRGB unless ReadOptions say otherwise;
// ImageInfo::notes say what was done.
//
// What the command does with a source (the plug-in wants the blocks of an image
// from the top block down, each block's rows bottom-up in memory):
//
//     const ImageInfo& info = source->info();
//     uint32_t stride = bitmap_row_size(info.header.biWidth, info.header.biBitCount);
//     // BITMAPINFO for VRXDLbegin_write: info.header followed by info.palette.
//     for (uint32_t left = source->rows_left(); left > 0; left = source->rows_left()) {
//         uint32_t count = std::min(left, blockRows);
//         if (!read_block(*source, block, count, stride, error)) ...;
//         VRXDLwrite_block(session, count, stride, block, progress);
//     }
//
// Errors are one line of text without the file's name (the caller prefixes it).
// No reader writes to standard error, and no bad file makes one crash, abort or
// read outside its buffers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readers/image_source.h"

namespace reader {

// Opens an image file, recognised by its first bytes (not its name), and returns
// its pages: one per directory for TIFF, one per image of a PNM sequence, one for
// every other format. An empty result comes with a one-line `error`. Every page's
// header is checked here, so a file with one page the plug-in cannot take yields
// no page at all. The path "-" is standard input, kept in an unlinked temporary
// file unless it is a regular file itself, so that every format (TIFF too) may
// seek in it: only once its first bytes are an image file's, and only up to the
// end of the file where its format says where that is. It can be read once. A
// FIFO or a device is read as standard input is; its open does not wait for a
// writer, and a signal ends its every wait (the read fails with EINTR).
std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           std::string& error);
std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           const ReadOptions& options,
                                                           std::string& error);

// A stream's bytes as they go by, for a copy of it kept only as far as its
// format goes, as standard input is kept: a stream whose first bytes are no
// image file's is known by them, before more of it is read.
class StreamEnd {
public:
    // The stream's first bytes: kStreamStartBytes, fewer when it is shorter.
    StreamEnd(const uint8_t* first, size_t count);
    ~StreamEnd();
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;

    bool recognised() const;
    // How many of `count` more bytes belong to the file (the first bytes are
    // given here too): fewer than `count` once its end is among them.
    size_t take(const uint8_t* bytes, size_t count);

private:
    struct Follower;
    std::unique_ptr<Follower> follower_;
};

// Bytes that tell a stream's format, and the most kept of one.
constexpr size_t kStreamStartBytes = 12;
constexpr uint64_t kMaxStreamBytes = 4ull << 30;

}  // namespace reader
