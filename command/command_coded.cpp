#include "command/command_coded.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "command/command.h"

namespace command {
namespace {

// The clockwise turn that shows a JPEG's stored frame as its EXIF orientation
// says, where a turn does it (3: half, 6: a quarter right, 8: a quarter left);
// mirrored orientations (2, 4, 5, 7) have none, -1.
int32_t exif_turn(int orientation) {
    switch (orientation) {
        case 1: return 0;
        case 3: return 180;
        case 6: return 90;
        case 8: return 270;
        default: return -1;
    }
}

}  // namespace

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

bool MappedFile::map(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool mapped = false;
    if (::fstat(fd, &status) != 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode) || status.st_size <= 0) {
        error = "not a regular file";
    } else if (static_cast<uint64_t>(status.st_size) > UINT32_MAX) {
        error = "larger than 4 GiB";
    } else {
        void* at = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            error = std::strerror(errno);
        } else {
            data_ = static_cast<const uint8_t*>(at);
            size_ = static_cast<size_t>(status.st_size);
            mapped = true;
        }
    }
    ::close(fd);
    return mapped;
}

std::string jpeg_carry_obstacle(const std::string& input, const reader::ImageInfo& info) {
    if (!info.codedJpeg) return "not carried: its colours are CMYK";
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
