/*
 * Works out the padded row size of a bitmap, tells whether an open input file is still the one
 * first seen, and hands out an image's rows in order from the top. A caller goes through
 * read_rows, directly or by way of read_block for bottom-up memory; it checks the request, has
 * read_next fill the rows, then clears their padding and moves nextRow_ on. A failed read_next is
 * remembered in failure_ and ends the source for good.
 */
#include "readers/image_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace reader {

// ---- Host row layout ------------------------------------------------------------

uint32_t bitmap_row_size(int32_t width, uint16_t bitCount) {
    // The product is taken in 64 bits so that a wide row cannot overflow it. Ten 24-bit pixels
    // make 240 bits, which round up to 8 words of 32 bits: 32 bytes.
    const uint64_t bits = static_cast<uint64_t>(width < 0 ? 0 : width) * bitCount;
    return static_cast<uint32_t>((bits + 31) / 32 * 4);
}

// ---- InputFile --------------------------------------------------------------

InputFile::InputFile(int fd, const struct ::stat& opened)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      device_(static_cast<uint64_t>(opened.st_dev)),
      inode_(static_cast<uint64_t>(opened.st_ino)),
      size_(static_cast<uint64_t>(opened.st_size)),
      modifiedSeconds_(static_cast<int64_t>(opened.st_mtim.tv_sec)),
      modifiedNanoseconds_(static_cast<int64_t>(opened.st_mtim.tv_nsec)),
      changedSeconds_(static_cast<int64_t>(opened.st_ctim.tv_sec)),
      changedNanoseconds_(static_cast<int64_t>(opened.st_ctim.tv_nsec)) {}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Asks the held descriptor, not a path, and compares nanoseconds too, so that a rewrite of the
// same length within one second can still show.
bool InputFile::unchanged() const {
    struct ::stat now {};
    return fd_ >= 0 && ::fstat(fd_, &now) == 0 && static_cast<uint64_t>(now.st_dev) == device_ &&
           static_cast<uint64_t>(now.st_ino) == inode_ &&
           static_cast<uint64_t>(now.st_size) == size_ &&
           static_cast<int64_t>(now.st_mtim.tv_sec) == modifiedSeconds_ &&
           static_cast<int64_t>(now.st_mtim.tv_nsec) == modifiedNanoseconds_ &&
           static_cast<int64_t>(now.st_ctim.tv_sec) == changedSeconds_ &&
           static_cast<int64_t>(now.st_ctim.tv_nsec) == changedNanoseconds_;
}

bool InputFile::read_unchanged(uint64_t offset, void* buffer, size_t count) const {
    // The offset is tested first, so that the subtraction cannot wrap: with a size of 100, 20
    // bytes at 90 are refused.
    if (offset > size_ || count > size_ - offset || !unchanged()) return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t done = 0; done < count;) {
        // pread leaves alone the file position, which a duplicated descriptor shares with the one
        // it was made from.
        const ssize_t got =
            ::pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    // Checked again because the file may change during the reads; on false the buffer may already
    // hold bytes, which must not be used.
    return unchanged();
}

// ---- ImageSource --------------------------------------------------------------

ImageSource::ImageSource(ImageInfo info) : info_(std::move(info)) {}

ImageSource::~ImageSource() = default;

uint32_t ImageSource::rows_left() const {
    return static_cast<uint32_t>(info_.header.biHeight) - nextRow_;
}

void ImageSource::clear_padding(uint8_t* row) const {
    const uint64_t bits = static_cast<uint64_t>(info_.header.biWidth) * info_.header.biBitCount;
    size_t used = static_cast<size_t>(bits / 8);
    const unsigned spareBits = static_cast<unsigned>(bits % 8);
    if (spareBits != 0) {
        // Pixels fill a byte from its high bits: ten 1-bit pixels leave 2 bits in the second byte,
        // kept by the mask's low byte 0xC0, and the last 2 of the row's 4 bytes are zeroed below.
        row[used] = static_cast<uint8_t>(row[used] & (0xFFu << (8 - spareBits)));
        ++used;
    }
    const size_t rowSize = bitmap_row_size(info_.header.biWidth, info_.header.biBitCount);
    std::memset(row + used, 0, rowSize - used);
}

bool ImageSource::read_rows(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                            std::string& error, AlphaRows alpha) {
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    if (rowCount == 0) return true;
    if (rowCount > rows_left()) {
        error = "asked for " + std::to_string(rowCount) + " rows where " +
                std::to_string(rows_left()) + " are left";
        return false;
    }
    const std::ptrdiff_t rowSize = bitmap_row_size(info_.header.biWidth, info_.header.biBitCount);
    // A negative stride is valid and stores each row below the previous one in memory; only its
    // magnitude must hold a row.
    if (rowStride < rowSize && -rowStride < rowSize) {
        error = "row stride is smaller than a row";
        return false;
    }
    if (info_.alpha && alpha.data == nullptr) {
        error = "the alpha of the rows has nowhere to go";
        return false;
    }
    std::string readError;
    // Set only for the length of read_next, so that no pointer to the caller's alpha buffer
    // outlives the call.
    alpha_ = info_.alpha ? alpha : AlphaRows{};
    const bool read = read_next(destination, rowCount, rowStride, readError);
    alpha_ = {};
    if (!read) {
        // An empty failure_ means no failure, so a reader that gives no text still needs some
        // here.
        failure_ = readError.empty() ? std::string("read failed") : readError;
        error = failure_;
        return false;
    }
    for (uint32_t i = 0; i < rowCount; ++i) clear_padding(destination + rowStride * i);
    nextRow_ += rowCount;
    return true;
}

bool read_block(ImageSource& source, uint8_t* block, uint32_t rowCount, uint32_t rowStride,
                std::string& error, uint8_t* alphaBlock, uint32_t alphaStride) {
    if (rowCount == 0) return true;
    // Three rows of 32 bytes start at block + 64 and step back to 32 and 0. The return above keeps
    // rowCount - 1 from wrapping.
    uint8_t* topRow = block + static_cast<size_t>(rowCount - 1) * rowStride;
    AlphaRows alpha;
    if (alphaBlock != nullptr)
        alpha = {alphaBlock + static_cast<size_t>(rowCount - 1) * alphaStride,
                 -static_cast<std::ptrdiff_t>(alphaStride)};
    return source.read_rows(topRow, rowCount, -static_cast<std::ptrdiff_t>(rowStride), error,
                            alpha);
}

}  // namespace reader
