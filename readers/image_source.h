// What every image source is: the picture's header and colour table as the
// plug-in takes them, and its rows handed over from the top of the image down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "vrxdl.h"

namespace reader {

// ---- Limits -----------------------------------------------------------------

// The largest width and height accepted, in pixels.
constexpr uint32_t kMaxImageSide = 65535;
// The most bytes of plug-in rows (row size times height) one page may have; the
// plug-in counts row bytes and file offsets in 32 bits.
constexpr uint64_t kMaxImageBytes = 0x7FFFFFFFu;
// The most decoded data a reader holds at once where the format needs more than a
// few rows, and the most that the PNG, JPEG and TIFF libraries may allocate.
constexpr uint64_t kMaxBufferedBytes = 512ull << 20;

// ---- Images -----------------------------------------------------------------

struct ImageInfo {
    // biSize 40, biWidth, biHeight (positive: the number of rows), biPlanes 1,
    // biBitCount 1, 4, 8 or 24 (16 or 48 for 16-bit samples), biCompression 0, biSizeImage (row
    // size times height), biXPelsPerMeter and biYPelsPerMeter (0 when the file gives no
    // resolution), biClrUsed (the number of palette entries), biClrImportant 0.
    BITMAPINFOHEADER header{};
    // The colour table: 2 entries for 1-bit images (black and white, in either
    // order), up to 16 or 256 for 4- and 8-bit images (gray images carry a gray
    // ramp), none for 24-bit images.
    std::vector<RGBQUAD> palette;
    // "BMP", "PNG", "JPEG", "TIFF", "PNM", "GIF", "WebP" or "JPEG 2000".
    const char* format = "";
    // What the reader did to the picture beyond decoding it, in a few words each,
    // for the command's report of the page (an orientation applied, a colour
    // profile converted to sRGB).
    std::vector<std::string> notes;
    // A JPEG file's quality as estimated from its quantisation tables, on the
    // IJG scale of 1 to 100; 0 for every other file.
    int jpegQuality = 0;
    // The file's own coded data, for a host that can carry it into the page as
    // it is: set for a gray, YCbCr or RGB JPEG file, whose data is the whole
    // file, and for a CMYK or YCCK one unless ReadOptions convert its colours
    // without keeping profiles (then only its converted rows can serve). The
    // rows above are the data decoded (a CMYK file's converted to RGB) and
    // turned by `codedOrientation` (the EXIF value, 1 when the data is as shown).
    bool codedJpeg = false;
    int codedOrientation = 1;
    // The ICC profile of the coded data where it is not that of the rows: a
    // CMYK JPEG's, when ReadOptions keep profiles. It goes with the data only.
    std::vector<uint8_t> codedProfile;
    // A bilevel TIFF page of CCITT fax data in one strip, stored as shown (top
    // row first, each byte's first pixel in its high bit): where the strip lies
    // in the file. The rows' 0 bits are the coding's white runs, as the colour
    // table above shows them.
    struct CodedFax {
        bool present = false;
        int group = 4;                // 3 or 4
        bool twoDimensional = false;  // Group 3: TIFF's Group 3 options
        bool byteAligned = false;
        uint64_t offset = 0;
        uint32_t length = 0;
    } codedFax;
    // A PNG whose IDAT data holds the rows as they are: 8-bit gray or RGB without
    // transparency, or 8-bit palette indices into the colour table above (in the
    // PLTE's order), not interlaced, not turned, its samples not converted.
    bool codedPng = false;
    // A JPEG 2000 file (JP2 or a codestream) of 8-bit unsigned gray or RGB
    // samples, none subsampled, whose rows above are its samples as they are:
    // its data is the whole file.
    bool codedJpx = false;
    // The ICC profile that describes the samples (or the colour table) as they
    // are, when ReadOptions keep profiles; empty without one.
    std::vector<uint8_t> iccProfile;
    // The picture has alpha that ReadOptions::keepAlpha keeps: the rows hold
    // its colours as they are (not laid on a background), and every read of
    // rows gives their alpha too (AlphaRows), 0 transparent to 255 opaque.
    bool alpha = false;
};

// How a file is read.
struct ReadOptions {
    // Inputs with an ICC profile, and CMYK inputs, are converted to sRGB; off,
    // their samples are taken as they are.
    bool convertColors = true;
    // RGB, gray and indexed inputs keep their samples and their ICC profile
    // (ImageInfo::iccProfile) instead of being converted; CMYK inputs are still
    // converted as convertColors says.
    bool keepProfiles = false;
    // 16-bit samples of gray and RGB pictures kept as 16-bit rows (biBitCount 16
    // and 48: samples big-endian, RGB in red, green, blue order) for a host that
    // sends them with "DEEP_SAMPLES", where the samples need no conversion;
    // off, they are scaled to 8 bits.
    bool deepSamples = false;
    // 8-bit CMYK pictures kept as their inks (biBitCount 32: cyan, magenta,
    // yellow, black, 0 no ink) for a host that sends them with "CMYK_SAMPLES",
    // with their profile when profiles are kept; off, they are converted as
    // convertColors says.
    bool cmykSamples = false;
    // Asked while a stream (a pipe, a FIFO) is waited for: true ends the wait,
    // the open failing as a signal would make it fail.
    std::function<bool()> stopAsked;
    // An animation (GIF, WebP) gives its first frame only, not every frame.
    bool firstFrame = false;
    // Alpha (also a PNG's tRNS) is kept beside the rows (ImageInfo::alpha)
    // instead of being laid on the background below.
    bool keepAlpha = false;
    // What alpha that is not kept is laid on: blue, green, red.
    uint8_t background[3] = {255, 255, 255};
};

// Where a read of rows puts their alpha: one byte a pixel, row i of the read at
// data + i * stride. Used only for a picture with ImageInfo::alpha.
struct AlphaRows {
    uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
};

// Bytes of one row in the host's layout: padded to a multiple of 4.
uint32_t bitmap_row_size(int32_t width, uint16_t bitCount);

// The file a page is read from, as it was when it was opened. Another program
// may truncate or rewrite it meanwhile (a copy over it, a scanner saving again):
// rows and coded data read from it are one picture's only while its size,
// modification time, change time and identity stay as they were. The change
// time is the kernel's alone: a program that rewrites the file in place and then
// sets its times back (utimensat) cannot set it back.
class InputFile {
public:
    // Takes a duplicate of `fd`; `opened` is its status at the open.
    InputFile(int fd, const struct ::stat& opened);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int fd() const { return fd_; }
    // Bytes at the open.
    uint64_t size() const { return size_; }
    // The file is still the one opened, of the size and times it had then.
    bool unchanged() const;
    // Copies `count` bytes at `offset` (within size()) into `buffer`; false
    // when the file ends first, fails, or changed before or after the copy.
    bool read_unchanged(uint64_t offset, void* buffer, size_t count) const;

private:
    int fd_ = -1;
    uint64_t device_ = 0, inode_ = 0, size_ = 0;
    int64_t modifiedSeconds_ = 0, modifiedNanoseconds_ = 0;
    int64_t changedSeconds_ = 0, changedNanoseconds_ = 0;
};

// The words of a page that fails because its file changed under it.
constexpr const char* kInputChanged = "changed while it was read";

// One page of an image file. A source is used from one thread at a time; the
// pages of one multi-page TIFF share the open file and are read one after another
// (a page may start only once the pages read before it are finished or dropped).
class ImageSource {
public:
    virtual ~ImageSource();
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    const ImageInfo& info() const { return info_; }
    // The file the page comes from, null for pages not read from a file.
    const std::shared_ptr<const InputFile>& input_file() const { return inputFile_; }
    void set_input_file(std::shared_ptr<const InputFile> file) { inputFile_ = std::move(file); }
    uint32_t rows_left() const;

    // Reads the next `rowCount` rows of the image, going down: the first of them
    // goes to `destination`, the next to `destination + rowStride`, and so on (a
    // negative stride fills upwards). |rowStride| must be at least the row size;
    // each row's padding is zeroed, bytes beyond the row size are left alone.
    // False with a one-line `error` when the file is bad or fewer rows are left;
    // after a failure every further read fails the same way.
    bool read_rows(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error, AlphaRows alpha = {});

protected:
    explicit ImageSource(ImageInfo info);
    // Fills `rowCount` rows (never more than are left) in the host's layout; the
    // base class zeroes the padding bits and bytes afterwards.
    virtual bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                           std::string& error) = 0;
    uint32_t next_row() const { return nextRow_; }
    // The alpha rows of the read in progress (null data for a picture without).
    AlphaRows alpha_rows() const { return alpha_; }

private:
    void clear_padding(uint8_t* row) const;

    ImageInfo info_;
    std::shared_ptr<const InputFile> inputFile_;
    uint32_t nextRow_ = 0;
    std::string failure_;
    AlphaRows alpha_;
};

// Reads the next `rowCount` rows as one block of the host: `rowCount` rows of
// `rowStride` bytes, the top row of the block at the highest address.
// With `alphaBlock`, their alpha likewise, `alphaStride` bytes a row.
bool read_block(ImageSource& source, uint8_t* block, uint32_t rowCount, uint32_t rowStride,
                std::string& error, uint8_t* alphaBlock = nullptr, uint32_t alphaStride = 0);

}  // namespace reader
