// Windows and OS/2 bitmaps: uncompressed rows of 1, 2, 4, 8, 16, 24 or 32 bits,
// bottom-up or top-down, 16- and 32-bit rows described by plain bit masks, and
// run-length coded 4- and 8-bit rows (RLE4, RLE8). A version 5 header's
// embedded ICC profile goes with the page, or converts its colours.
//
// Rows whose stored bytes are already the host's (24-bit, and indices that keep
// their depth) are read by the kernel straight into the caller's rows: the file
// is read with pread, past any stream buffer, and a bottom-up file's rows lie in
// the order of a host block, so a whole block is a single read.
#include "readers/read_bmp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "readers/bmp_rle.h"
#include "readers/finished_page.h"

namespace reader {
namespace {

constexpr const char* kFormat = "BMP";
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kMaxHeaderSize = 124;  // BITMAPV5HEADER
// A profile larger than this is left out; RGB profiles with large tables take a
// few hundred kilobytes.
constexpr uint32_t kMaxProfileBytes = 4u << 20;
// The colour space types of a version 5 header that name a profile: one stored
// in the file, and one named by a file name.
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr uint32_t kProfileLinked = 0x4C494E4B;    // 'LINK'
// Rows are read in chunks of about this many bytes: a bottom-up file is read
// backwards one chunk at a time, so memory stays small whatever the image size.
constexpr size_t kChunkBytes = 1u << 20;

enum : uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,
    kJpeg = 4,
    kPng = 5,
    kAlphaBitFields = 6,
};

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t les32(const uint8_t* p) {
    return static_cast<int32_t>(le32(p));
}

struct ChannelMask {
    uint32_t mask = 0;
    unsigned shift = 0;
    unsigned bits = 0;
};

// A plain mask is one run of set bits inside the pixel.
bool make_channel_mask(uint32_t mask, uint16_t pixelBits, ChannelMask& channel) {
    if (mask == 0 || (pixelBits == 16 && mask > 0xFFFFu)) return false;
    const unsigned shift = static_cast<unsigned>(std::countr_zero(mask));
    const uint32_t run = mask >> shift;
    if ((run & (run + 1)) != 0) return false;
    channel.mask = mask;
    channel.shift = shift;
    channel.bits = static_cast<unsigned>(std::popcount(run));
    return true;
}

uint8_t channel_value(uint32_t pixel, const ChannelMask& channel) {
    const uint32_t value = (pixel & channel.mask) >> channel.shift;
    if (channel.bits >= 8) return static_cast<uint8_t>(value >> (channel.bits - 8));
    return scale_to_8(value, (1u << channel.bits) - 1u);
}

enum class PixelKind { Indexed, Bgr24, Bgrx32, Masked };

struct BmpLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    bool topDown = false;
    uint16_t bits = 0;
    uint16_t outputBits = 0;
    PixelKind kind = PixelKind::Indexed;
    ChannelMask red, green, blue;
    // Bit fields with an alpha mask: kept beside the rows, or laid on white.
    bool hasAlpha = false;
    bool keepAlpha = false;
    ChannelMask alpha;
    int64_t dataOffset = 0;
    uint32_t fileRowSize = 0;
};

void convert_row(const BmpLayout& layout, const uint8_t* source, uint8_t* destination,
                 uint8_t* alphaRow) {
    const uint32_t width = layout.width;
    switch (layout.kind) {
        case PixelKind::Indexed:
            copy_indices(source, layout.bits, layout.outputBits, width, destination);
            break;
        case PixelKind::Bgr24:
            std::memcpy(destination, source, static_cast<size_t>(width) * 3);
            break;
        case PixelKind::Bgrx32:
            for (uint32_t x = 0; x < width; ++x)
                std::memcpy(destination + 3 * x, source + 4 * x, 3);
            break;
        case PixelKind::Masked:
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t pixel =
                    layout.bits == 16 ? le16(source + 2 * x) : le32(source + 4 * x);
                destination[3 * x] = channel_value(pixel, layout.blue);
                destination[3 * x + 1] = channel_value(pixel, layout.green);
                destination[3 * x + 2] = channel_value(pixel, layout.red);
                if (!layout.hasAlpha) continue;
                const uint8_t a = channel_value(pixel, layout.alpha);
                if (layout.keepAlpha) {
                    if (alphaRow != nullptr) alphaRow[x] = a;
                    continue;
                }
                for (int c = 0; c < 3; ++c)
                    destination[3 * x + c] = over_white(destination[3 * x + c], a);
            }
            break;
    }
}

// Stored rows that are the host's rows byte for byte.
bool stored_as_host_rows(const BmpLayout& layout) {
    return layout.kind == PixelKind::Bgr24 ||
           (layout.kind == PixelKind::Indexed && layout.bits == layout.outputBits);
}

class BmpSource : public ImageSource {
public:
    BmpSource(ImageInfo info, FilePtr file, const BmpLayout& layout)
        : ImageSource(std::move(info)), file_(std::move(file)), layout_(layout) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (stored_as_host_rows(layout_))
            return read_direct(destination, rowCount, rowStride, error);
        const uint32_t chunkRows =
            static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / layout_.fileRowSize));
        for (uint32_t done = 0; done < rowCount;) {
            const uint32_t count = std::min(chunkRows, rowCount - done);
            const uint32_t topRow = next_row() + done;
            if (!read_chunk(topRow, count, error)) return false;
            for (uint32_t i = 0; i < count; ++i) {
                // A bottom-up file holds the chunk's lowest row first.
                const uint32_t stored = layout_.topDown ? i : count - 1 - i;
                const AlphaRows alpha = alpha_rows();
                convert_row(
                    layout_, chunk_.data() + static_cast<size_t>(stored) * layout_.fileRowSize,
                    destination + rowStride * (done + i),
                    alpha.data != nullptr ? alpha.data + alpha.stride * (done + i) : nullptr);
            }
            done += count;
        }
        return true;
    }

private:
    int fd() const { return fileno(file_.get()); }

    int64_t offset_of(uint32_t imageRow) const {
        const uint32_t stored = layout_.topDown ? imageRow : layout_.height - 1 - imageRow;
        return layout_.dataOffset + static_cast<int64_t>(stored) * layout_.fileRowSize;
    }

    std::string read_failure(uint32_t row) const {
        return "BMP read failed at row " + std::to_string(row) + " (the file changed?)";
    }

    // The rows go from the file into `destination` with no copy of our own: in
    // one read when the caller's rows lie in the file's order, else row by row.
    bool read_direct(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                     std::string& error) {
        const auto rowSize = static_cast<std::ptrdiff_t>(layout_.fileRowSize);
        const uint32_t top = next_row();
        if (rowStride == (layout_.topDown ? rowSize : -rowSize)) {
            const uint32_t firstStored = layout_.topDown ? top : top + rowCount - 1;
            uint8_t* lowest =
                layout_.topDown ? destination : destination + rowStride * (rowCount - 1);
            if (!read_at(fd(), offset_of(firstStored), lowest,
                         static_cast<size_t>(rowCount) * layout_.fileRowSize)) {
                error = read_failure(top);
                return false;
            }
            return true;
        }
        for (uint32_t i = 0; i < rowCount; ++i) {
            if (!read_at(fd(), offset_of(top + i), destination + rowStride * i,
                         layout_.fileRowSize)) {
                error = read_failure(top + i);
                return false;
            }
        }
        return true;
    }

    bool read_chunk(uint32_t topRow, uint32_t count, std::string& error) {
        const uint32_t firstStored = layout_.topDown ? topRow : layout_.height - (topRow + count);
        const int64_t offset =
            layout_.dataOffset + static_cast<int64_t>(firstStored) * layout_.fileRowSize;
        chunk_.resize(static_cast<size_t>(count) * layout_.fileRowSize);
        if (!read_at(fd(), offset, chunk_.data(), chunk_.size())) {
            error = read_failure(topRow);
            return false;
        }
        return true;
    }

    FilePtr file_;
    BmpLayout layout_;
    std::vector<uint8_t> chunk_;
};

// Run-length coded rows, decoded a block at a time from the block's lowest row,
// straight into the caller's rows.
class RleSource : public ImageSource {
public:
    RleSource(ImageInfo info, FilePtr file, const RleLayout& layout, std::vector<RleResume> rows)
        : ImageSource(std::move(info)),
          file_(std::move(file)),
          layout_(layout),
          rows_(std::move(rows)) {}

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        struct Into : RleRowSink {
            uint8_t* destination;
            std::ptrdiff_t stride;
            uint32_t top;
            uint32_t height;
            uint8_t* row(uint32_t storedRow) override {
                return destination + stride * (height - 1 - storedRow - top);
            }
        } into;
        into.destination = destination;
        into.stride = rowStride;
        into.top = next_row();
        into.height = layout_.height;
        const uint32_t lowest = layout_.height - next_row() - rowCount;
        return decode_rle_rows(layout_, rows_[lowest], lowest, rowCount, into, error);
    }

private:
    FilePtr file_;  // layout_.fd belongs to it
    RleLayout layout_;
    std::vector<RleResume> rows_;
};

// What the fixed part of the headers says.
struct BmpHeader {
    uint32_t dataOffset = 0;
    uint32_t headerSize = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bits = 0;
    uint32_t compression = kRgb;
    int32_t xPixelsPerMeter = 0;
    int32_t yPixelsPerMeter = 0;
    uint32_t colorsUsed = 0;
    uint32_t masks[3] = {};       // red, green, blue, when the header holds them
    uint32_t alphaMask = 0;       // version 3 headers and later, or BI_ALPHABITFIELDS
    uint32_t colorSpaceType = 0;  // version 5 headers: where a profile is
    uint32_t profileOffset = 0;   // from the start of the header
    uint32_t profileSize = 0;
};

bool header_size_known(uint32_t size) {
    switch (size) {
        case 12:
        case 40:
        case 52:
        case 56:
        case 64:
        case 108:
        case 124:
            return true;
        default:
            return false;
    }
}

bool read_headers(std::FILE* file, int64_t length, BmpHeader& header, std::string& error) {
    uint8_t bytes[kFileHeaderSize + kMaxHeaderSize] = {};
    if (length < static_cast<int64_t>(kFileHeaderSize + 4) ||
        !read_exact(file, bytes, kFileHeaderSize + 4)) {
        error = "truncated BMP: the header is incomplete";
        return false;
    }
    header.dataOffset = le32(bytes + 10);
    header.headerSize = le32(bytes + 14);
    if (!header_size_known(header.headerSize)) {
        error = "BMP header of " + std::to_string(header.headerSize) + " bytes is not supported";
        return false;
    }
    uint8_t* info = bytes + kFileHeaderSize;
    if (!read_exact(file, info + 4, header.headerSize - 4)) {
        error = "truncated BMP: the header is incomplete";
        return false;
    }
    if (header.headerSize == 12) {  // OS/2 BITMAPCOREHEADER
        header.width = le16(info + 4);
        header.height = le16(info + 6);
        header.bits = le16(info + 10);
        return true;
    }
    header.width = les32(info + 4);
    header.height = les32(info + 8);
    header.bits = le16(info + 14);
    header.compression = le32(info + 16);
    header.xPixelsPerMeter = les32(info + 24);
    header.yPixelsPerMeter = les32(info + 28);
    header.colorsUsed = le32(info + 32);
    if (header.headerSize >= 52) {
        for (int i = 0; i < 3; ++i) header.masks[i] = le32(info + 40 + 4 * i);
    }
    if (header.headerSize >= 56) header.alphaMask = le32(info + 52);
    if (header.headerSize == 124) {
        header.colorSpaceType = le32(info + 56);
        header.profileOffset = le32(info + 112);
        header.profileSize = le32(info + 116);
    }
    if (header.headerSize == 64 && header.compression != kRgb) {
        error = "OS/2 BMP compression " + std::to_string(header.compression) + " is not supported";
        return false;
    }
    return true;
}

bool check_compression(const BmpHeader& header, std::string& error) {
    switch (header.compression) {
        case kRgb:
            switch (header.bits) {
                case 1:
                case 2:
                case 4:
                case 8:
                case 16:
                case 24:
                case 32:
                    return true;
                default:
                    break;
            }
            error = "BMP with " + std::to_string(header.bits) + " bits per pixel is not supported";
            return false;
        case kBitFields:
        case kAlphaBitFields:
            if (header.bits == 16 || header.bits == 32) return true;
            error = "BMP bit fields with " + std::to_string(header.bits) +
                    " bits per pixel are not supported";
            return false;
        case kRle8:
        case kRle4: {
            const uint16_t bits = header.compression == kRle8 ? 8 : 4;
            if (header.bits == bits && header.height > 0) return true;
            error = header.height < 0
                        ? "run-length coded BMP must be stored bottom-up"
                        : "run-length coded BMP (RLE" + std::to_string(bits) + ") with " +
                              std::to_string(header.bits) + " bits per pixel is malformed";
            return false;
        }
        case kJpeg:
            error = "BMP holding a JPEG image is not supported";
            return false;
        case kPng:
            error = "BMP holding a PNG image is not supported";
            return false;
        default:
            break;
    }
    error = "BMP compression " + std::to_string(header.compression) + " is not supported";
    return false;
}

// Masks of a 40-byte header follow it; larger headers hold them.
bool read_masks(std::FILE* file, BmpHeader& header, size_t& maskBytes, std::string& error) {
    maskBytes = 0;
    const bool masked = header.compression == kBitFields || header.compression == kAlphaBitFields;
    if (!masked || header.headerSize != 40) return true;
    maskBytes = header.compression == kAlphaBitFields ? 16 : 12;
    uint8_t bytes[16] = {};
    if (!read_exact(file, bytes, maskBytes)) {
        error = "truncated BMP: the bit masks are missing";
        return false;
    }
    for (int i = 0; i < 3; ++i) header.masks[i] = le32(bytes + 4 * i);
    if (header.compression == kAlphaBitFields) header.alphaMask = le32(bytes + 12);
    return true;
}

bool set_pixel_kind(const BmpHeader& header, BmpLayout& layout, std::string& error) {
    if (header.bits <= 8) {
        layout.kind = PixelKind::Indexed;
        return true;
    }
    if (header.compression == kRgb) {
        if (header.bits == 24) layout.kind = PixelKind::Bgr24;
        if (header.bits == 32) layout.kind = PixelKind::Bgrx32;
        if (header.bits != 16) return true;
    }
    uint32_t red = header.masks[0], green = header.masks[1], blue = header.masks[2];
    if (header.compression == kRgb) {  // 16-bit BI_RGB rows are 5-5-5
        red = 0x7C00;
        green = 0x03E0;
        blue = 0x001F;
    }
    layout.kind = PixelKind::Masked;
    if (!make_channel_mask(red, header.bits, layout.red) ||
        !make_channel_mask(green, header.bits, layout.green) ||
        !make_channel_mask(blue, header.bits, layout.blue)) {
        error = "BMP bit fields are not plain masks";
        return false;
    }
    // An alpha mask that is no plain mask, or overlaps a colour's, is no alpha.
    const uint32_t colours = layout.red.mask | layout.green.mask | layout.blue.mask;
    layout.hasAlpha = header.alphaMask != 0 && (header.alphaMask & colours) == 0 &&
                      make_channel_mask(header.alphaMask, header.bits, layout.alpha);
    return true;
}

bool read_palette(std::FILE* file, const BmpHeader& header, int64_t length,
                  std::vector<RGBQUAD>& palette, std::string& error) {
    const bool core = header.headerSize == 12;
    const size_t entrySize = core ? 3 : 4;
    const size_t full = size_t{1} << header.bits;
    size_t entries = header.colorsUsed == 0 || header.colorsUsed > full ? full : header.colorsUsed;
    const int64_t start = ftello(file);
    if (core && header.dataOffset >= start) {
        // The core header has no colour count: the table fills the gap up to the rows.
        entries = std::min(entries, static_cast<size_t>((header.dataOffset - start) / 3));
    }
    if (start < 0 || start + static_cast<int64_t>(entries * entrySize) > length) {
        error = "truncated BMP: the colour table is incomplete";
        return false;
    }
    std::vector<uint8_t> bytes(entries * entrySize);
    if (!read_exact(file, bytes.data(), bytes.size())) {
        error = "truncated BMP: the colour table is incomplete";
        return false;
    }
    if (entries == 0) {
        error = "BMP colour table is missing";
        return false;
    }
    palette.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* entry = bytes.data() + i * entrySize;
        palette[i] = make_color(entry[2], entry[1], entry[0]);
    }
    return true;
}

bool is_run_length_coded(const BmpHeader& header) {
    return header.compression == kRle8 || header.compression == kRle4;
}

// The stream ends with its end-of-bitmap, at the latest with the file: the
// header's image size is not trusted, writers get it wrong.
std::unique_ptr<ImageSource> open_rle(FilePtr file, const BmpHeader& header, int64_t length,
                                      ImageInfo info, std::string& error) {
    RleLayout layout;
    layout.width = static_cast<uint32_t>(info.header.biWidth);
    layout.height = static_cast<uint32_t>(info.header.biHeight);
    layout.bits = header.bits;
    layout.paddedWidth = static_cast<uint32_t>(
        (static_cast<uint64_t>(layout.width) * header.bits + 31) / 32 * 32 / header.bits);
    layout.fd = fileno(file.get());
    layout.dataOffset = header.dataOffset;
    layout.dataEnd = length;
    if (layout.dataEnd <= layout.dataOffset) {
        error = "truncated BMP: the run-length coded data is missing";
        return nullptr;
    }
    std::vector<RleResume> rows;
    std::string streamError;
    if (!index_rle_rows(layout, rows, streamError)) {
        error = "bad RLE" + std::to_string(header.bits) + " BMP: " + streamError;
        return nullptr;
    }
    return std::make_unique<RleSource>(std::move(info), std::move(file), layout, std::move(rows));
}

// The embedded profile of a version 5 header, or why it is left out (`note`).
std::vector<uint8_t> read_profile(std::FILE* file, const BmpHeader& header, int64_t length,
                                  std::string& note) {
    if (header.colorSpaceType == kProfileLinked) {
        note = "its linked ICC profile left out: the BMP names a file of it, which is not read";
        return {};
    }
    if (header.colorSpaceType != kProfileEmbedded) return {};
    const uint64_t start = uint64_t{kFileHeaderSize} + header.profileOffset;
    const uint64_t end = start + header.profileSize;
    if (header.profileSize == 0 || length < 0 || end > static_cast<uint64_t>(length)) {
        note = "its ICC profile left out: it lies beyond the end of the file";
        return {};
    }
    if (header.profileSize > kMaxProfileBytes) {
        note = "its ICC profile left out: it is larger than " +
               std::to_string(kMaxProfileBytes >> 20) + " MiB";
        return {};
    }
    std::vector<uint8_t> profile(header.profileSize);
    if (fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0 ||
        !read_exact(file, profile.data(), profile.size())) {
        note = "its ICC profile left out: it cannot be read";
        return {};
    }
    return profile;
}

}  // namespace

Pages open_bmp(FilePtr file, const ReadOptions& options, std::string& error) {
    const int64_t length = file_length(file.get());
    BmpHeader header;
    size_t maskBytes = 0;
    if (!read_headers(file.get(), length, header, error) || !check_compression(header, error) ||
        !read_masks(file.get(), header, maskBytes, error))
        return {};
    if (header.width < 0 || header.height == INT32_MIN) {
        error = "BMP size " + std::to_string(header.width) + " by " +
                std::to_string(header.height) + " is malformed";
        return {};
    }
    BmpLayout layout;
    layout.width = static_cast<uint32_t>(header.width);
    layout.topDown = header.height < 0;
    layout.height = static_cast<uint32_t>(layout.topDown ? -header.height : header.height);
    layout.bits = header.bits;
    if (!set_pixel_kind(header, layout, error)) return {};

    std::vector<RGBQUAD> palette;
    if (header.bits <= 8 && !read_palette(file.get(), header, length, palette, error)) return {};
    // Rows read from inside the table would show its colours as pixels.
    const int64_t tableEnd = header.bits <= 8 ? ftello(file.get()) : 0;
    if (header.dataOffset < tableEnd) {
        error = "BMP pixel data offset " + std::to_string(header.dataOffset) +
                " lies inside the colour table, which ends at " + std::to_string(tableEnd);
        return {};
    }
    layout.outputBits = header.bits <= 8 ? indexed_output_bits(header.bits, palette) : 24;
    if (!check_image_size(kFormat, layout.width, layout.height, layout.outputBits, error))
        return {};

    const uint64_t fileRowSize = (static_cast<uint64_t>(layout.width) * header.bits + 31) / 32 * 4;
    layout.fileRowSize = static_cast<uint32_t>(fileRowSize);
    layout.dataOffset = header.dataOffset;
    if (header.dataOffset < kFileHeaderSize + header.headerSize + maskBytes) {
        error = "BMP pixel data offset " + std::to_string(header.dataOffset) +
                " lies inside the header";
        return {};
    }
    std::string profileNote;
    std::vector<uint8_t> profile = read_profile(file.get(), header, length, profileNote);
    std::vector<std::string> notes;
    if (!profileNote.empty()) notes.push_back(profileNote);
    PageFinish finish;
    if (header.bits <= 8) {
        convert_palette_colors(profile, options, palette, notes);
        finish.tableProfile = std::move(profile);
    } else {
        finish.profile = std::move(profile);
    }
    ImageInfo info =
        make_image_info(kFormat, layout.width, layout.height, layout.outputBits, std::move(palette),
                        header.xPixelsPerMeter, header.yPixelsPerMeter);
    info.notes = std::move(notes);
    layout.keepAlpha = layout.hasAlpha && options.keepAlpha;
    info.alpha = layout.keepAlpha;
    std::unique_ptr<ImageSource> stored;
    if (is_run_length_coded(header)) {
        stored = open_rle(std::move(file), header, length, std::move(info), error);
    } else {
        const uint64_t needed = header.dataOffset + fileRowSize * layout.height;
        if (length < 0 || needed > static_cast<uint64_t>(length)) {
            error = "truncated BMP: the rows need " + std::to_string(needed) +
                    " bytes, the file has " + std::to_string(length < 0 ? 0 : length);
            return {};
        }
        stored = std::make_unique<BmpSource>(std::move(info), std::move(file), layout);
    }
    if (!stored) return {};
    std::unique_ptr<ImageSource> page = finish_page(std::move(stored), finish, options, error);
    if (!page) return {};
    return one_page(std::move(page));
}

}  // namespace reader
