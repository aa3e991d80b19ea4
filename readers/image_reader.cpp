#include "readers/image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readers/read_bmp.h"
#include "readers/read_jpeg.h"
#include "readers/read_png.h"
#include "readers/read_pnm.h"
#include "readers/read_tiff.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

// ---- Standard input -----------------------------------------------------------

// More than any image the plug-in can take needs, even as uncompressed 32-bit
// rows; a stream that goes on beyond it is refused before it fills the disk.
constexpr uint64_t kMaxSpooledBytes = 4ull << 30;
constexpr size_t kSpoolChunkBytes = 1u << 20;

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

// An anonymous file that disappears with its last descriptor.
int make_unlinked_file(std::string& error) {
    std::string name = temporary_folder() + "/vr8pdf-stdin-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = "standard input: cannot make a temporary file in " + temporary_folder() + ": " +
                std::strerror(errno);
        return -1;
    }
    ::unlink(name.c_str());
    return fd;
}

// Copies standard input into `fd`; the copy is the one the readers see.
bool spool_standard_input(int fd, std::string& error) {
    std::vector<uint8_t> chunk(kSpoolChunkBytes);
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        // A read of a pipe that a signal interrupts fails: the program asked for
        // interruptible calls (SA_RESTART off) to be able to stop here.
        if (got < 0) {
            error = std::string("standard input: cannot read it: ") + std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        total += static_cast<uint64_t>(got);
        if (total > kMaxSpooledBytes) {
            error = "standard input holds more than " + std::to_string(kMaxSpooledBytes >> 30) +
                    " GiB, more than any image the plug-in can take";
            return false;
        }
        if (!write_all(fd, chunk.data(), static_cast<size_t>(got))) {
            error = std::string("standard input: cannot keep it in a temporary file: ") +
                    std::strerror(errno);
            return false;
        }
    }
}

FilePtr open_descriptor(FdCloser& owner, std::string& error) {
    if (::lseek(owner.fd, 0, SEEK_SET) != 0) {
        error = std::string("standard input: cannot rewind its copy: ") + std::strerror(errno);
        return nullptr;
    }
    FilePtr file(::fdopen(owner.fd, "rb"));
    if (!file) {
        error = std::string("standard input: ") + std::strerror(errno);
        return nullptr;
    }
    owner.fd = -1;  // the stream closes it now
    return file;
}

FilePtr open_standard_input(std::string& error) {
    if (::isatty(STDIN_FILENO) == 1) {
        error = "standard input is a terminal, not an image file";
        return nullptr;
    }
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0) {
        error = std::string("standard input: ") + std::strerror(errno);
        return nullptr;
    }
    // A file redirected from its start is read where it lies, without a copy.
    if (S_ISREG(status.st_mode) && ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        FdCloser own{::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)};
        if (own.fd < 0) {
            error = std::string("standard input: ") + std::strerror(errno);
            return nullptr;
        }
        return open_descriptor(own, error);
    }
    FdCloser spool{make_unlinked_file(error)};
    if (spool.fd < 0 || !spool_standard_input(spool.fd, error)) return nullptr;
    return open_descriptor(spool, error);
}

// ---- Recognising formats -----------------------------------------------------------

enum class Format { Unknown, Bmp, Png, Jpeg, Tiff, Pnm };

Format recognise(const uint8_t* bytes, size_t count) {
    auto starts = [&](const char* magic, size_t length) {
        return count >= length && std::memcmp(bytes, magic, length) == 0;
    };
    if (starts("BM", 2)) return Format::Bmp;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return Format::Png;
    if (starts("\xFF\xD8\xFF", 3)) return Format::Jpeg;
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        return Format::Tiff;
    if (count >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return Format::Pnm;
    return Format::Unknown;
}

}  // namespace

std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           std::string& error) {
    return open_image_pages(path, ReadOptions{}, error);
}

std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           const ReadOptions& options,
                                                           std::string& error) {
    FilePtr file = path == "-" ? open_standard_input(error) : open_input_file(path, error);
    if (!file) return {};
    uint8_t magic[8] = {};
    const size_t count = std::fread(magic, 1, sizeof magic, file.get());
    if (count == 0) {
        error = "empty file";
        return {};
    }
    if (!seek_to(file.get(), 0)) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return {};
    }
    switch (recognise(magic, count)) {
        case Format::Bmp:
            return open_bmp(std::move(file), options, error);
        case Format::Png:
            return open_png(std::move(file), options, error);
        case Format::Jpeg:
            return open_jpeg(std::move(file), options, error);
        case Format::Tiff:
            return open_tiff(std::move(file), options, error);
        case Format::Pnm:
            return open_pnm(std::move(file), options, error);
        case Format::Unknown:
            break;
    }
    error = "not a BMP, PNG, JPEG, TIFF or PNM file";
    return {};
}

}  // namespace reader
