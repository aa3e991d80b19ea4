#include "command/command_coded.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command/command.h"

namespace command {
namespace {

// The page rotation that shows a JPEG's data as its EXIF orientation says,
// where a turn does it (3: half, 6: a quarter right, 8: a quarter left), for
// the plug-in's page rotation once it has one; mirrored orientations (2, 4, 5,
// 7) have no rotation. Until then no turned JPEG is carried: its decoded
// pixels get an exact page.
constexpr bool carried_jpeg_can_be_turned(int /*orientation*/) { return false; }

const char* orientation_obstacle(int orientation) {
    switch (orientation) {
        case 2:
        case 4:
        case 5:
        case 7:
            return "not carried: its EXIF orientation mirrors it";
        default:
            return "not carried: its EXIF orientation turns it, which a page of this plug-in cannot";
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
    if (info.codedOrientation != 1 && !carried_jpeg_can_be_turned(info.codedOrientation))
        return orientation_obstacle(info.codedOrientation);
    if (input == kStandardStream) return "not carried: read from standard input";
    return "";
}

}  // namespace command
