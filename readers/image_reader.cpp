#include "readers/image_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readers/read_bmp.h"
#include "readers/read_gif.h"
#include "readers/read_jpeg.h"
#include "readers/read_jpx.h"
#include "readers/read_png.h"
#include "readers/read_pnm.h"
#include "readers/read_tiff.h"
#include "readers/read_webp.h"
#include "readers/reader_support.h"

namespace reader {
namespace {

// ---- Recognising formats -----------------------------------------------------------

enum class Format { Unknown, Bmp, Png, Jpeg, Tiff, Pnm, Gif, Webp, Jpx };

constexpr size_t kMagicBytes = kStreamStartBytes;
constexpr const char* kUnknownFormat =
    "not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file";

Format recognise(const uint8_t* bytes, size_t count) {
    auto starts = [&](const char* magic, size_t length) {
        return count >= length && std::memcmp(bytes, magic, length) == 0;
    };
    if (starts("BM", 2)) return Format::Bmp;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return Format::Png;
    if (starts("\xFF\xD8\xFF", 3)) return Format::Jpeg;
    // The magic numbers of classic and big TIFF hold NUL bytes; their lengths are given.
    // NOLINTBEGIN(bugprone-string-literal-with-embedded-nul)
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        return Format::Tiff;
    // NOLINTEND(bugprone-string-literal-with-embedded-nul)
    if (count >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return Format::Pnm;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::Gif;
    if (starts("RIFF", 4) && count >= 12 && std::memcmp(bytes + 8, "WEBP", 4) == 0)
        return Format::Webp;
    // A JP2 file's signature box (its length begins with NUL bytes), or a
    // codestream's SOC and SIZ markers.
    // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul): lengths are given
    if (starts("\0\0\0\x0CjP  ", 8) || starts("\xFF\x4F\xFF\x51", 4)) return Format::Jpx;
    return Format::Unknown;
}

// ---- Standard input -----------------------------------------------------------

// More than any image the plug-in can take needs, even as uncompressed 32-bit
// rows; a stream that goes on beyond it is refused before it fills the disk.
constexpr uint64_t kMaxSpooledBytes = kMaxStreamBytes;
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
        error =
            "cannot make a temporary file in " + temporary_folder() + ": " + std::strerror(errno);
        return -1;
    }
    ::unlink(name.c_str());
    return fd;
}

// Where a file of its format ends, found as its bytes go by: after PNG's IEND
// chunk, after JPEG's end-of-image marker (segments skipped by their lengths, so
// that an EXIF thumbnail's end is not taken for it), after the rows of a BMP
// that is not run-length coded, after the last image of a sequence of binary
// PNM images (where what follows is no header). Other BMP, TIFF and PNM files
// say no end that their readers keep to: they are kept up to the input limit.
class FileEnd {
public:
    explicit FileEnd(Format format) : format_(format) {}

    // How many of `count` more bytes belong to the file; fewer than `count` once
    // its end is among them.
    size_t take(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (ends_with(bytes[i])) return i + 1;
        }
        return count;
    }

private:
    enum class State { Header, Skip, Marker, Code, Length, Entropy, EntropyMarker, Lost };

    bool ends_with(uint8_t byte) {
        switch (format_) {
            case Format::Png:
                return png_ends_with(byte);
            case Format::Jpeg:
                return jpeg_ends_with(byte);
            case Format::Bmp:
                return bmp_ends_with(byte);
            case Format::Pnm:
                return pnm_ends_with(byte);
            default:
                return false;
        }
    }

    // The file header and the first 40 bytes of the information header say
    // where the rows start and how many bytes they take.
    bool bmp_ends_with(uint8_t byte) {
        if (state_ == State::Lost) return false;
        if (state_ == State::Skip) return --skip_ == 0;
        bmpHead_[seen_++] = byte;
        if (seen_ < sizeof bmpHead_) return false;
        const auto field = [&](size_t at, size_t bytes) {
            uint32_t value = 0;
            for (size_t i = bytes; i-- > 0;) value = value << 8 | bmpHead_[at + i];
            return value;
        };
        const uint32_t dataOffset = field(10, 4);
        const uint32_t headerSize = field(14, 4);
        const auto width = static_cast<int32_t>(field(18, 4));
        const auto height = static_cast<int32_t>(field(22, 4));
        const uint32_t bits = field(28, 2);
        const uint32_t compression = field(30, 4);
        const bool rows = compression == 0 || compression == 3 || compression == 6;  // not RLE
        if (headerSize < 40 || !rows || width <= 0 || height == 0 || height == INT32_MIN ||
            bits == 0 || bits > 32) {
            state_ = State::Lost;
            return false;
        }
        const uint64_t rowBytes = (uint64_t{static_cast<uint32_t>(width)} * bits + 31) / 32 * 4;
        const uint64_t end =
            dataOffset + rowBytes * static_cast<uint64_t>(height < 0 ? -int64_t{height} : height);
        if (end <= sizeof bmpHead_) {
            state_ = State::Lost;  // rows inside the header: the reader will say what is wrong
            return end == sizeof bmpHead_;
        }
        skip_ = end - sizeof bmpHead_;
        state_ = State::Skip;
        return false;
    }

    static bool is_blank(uint8_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    // Headers are read as the PNM reader reads them: numbers between blanks and
    // comments, the last one ended by a single character, the rows right after.
    // True for the byte that ends the file: one that starts no header after an
    // image, or a header the reader will refuse anyway.
    bool pnm_ends_with(uint8_t c) {
        switch (pnm_) {
            case Pnm::Magic:
                pnm_ = c == 'P' ? Pnm::Type : Pnm::Lost;
                return false;
            case Pnm::Type:
                if (c == '1' || c == '2' || c == '3') {
                    pnm_ = Pnm::Lost;  // text: its end is not known before it is read
                    return false;
                }
                if (c != '4' && c != '5' && c != '6') return true;
                pnmType_ = c;
                pnmCount_ = 0;
                pnm_ = Pnm::Blank;
                return false;
            case Pnm::Blank:
                if (is_blank(c)) return false;
                if (c == '#') {
                    pnm_ = Pnm::Comment;
                    return false;
                }
                if (c < '0' || c > '9') return true;
                pnmNumbers_[pnmCount_] = c - '0';
                pnm_ = Pnm::Number;
                return false;
            case Pnm::Comment:
                if (c == '\n' || c == '\r') pnm_ = Pnm::Blank;
                return false;
            case Pnm::Number:
                return pnm_number_goes_on(c);
            case Pnm::Data:
                if (--skip_ == 0) pnm_ = Pnm::Between;
                return false;
            case Pnm::Between:
                if (is_blank(c)) return false;
                if (c != 'P') return true;
                pnm_ = Pnm::Type;
                return false;
            case Pnm::Lost:
                return false;
        }
        return false;
    }

    bool pnm_number_goes_on(uint8_t c) {
        uint64_t& number = pnmNumbers_[pnmCount_];
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            return number > UINT32_MAX;
        }
        if (!is_blank(c) && c != '#') return true;
        const size_t wanted = pnmType_ == '4' ? 2 : 3;
        if (++pnmCount_ < wanted) {
            pnm_ = c == '#' ? Pnm::Comment : Pnm::Blank;
            return false;
        }
        // The rows: a '#' right after the last number is their first byte.
        const uint64_t width = pnmNumbers_[0];
        const uint64_t height = pnmNumbers_[1];
        const uint64_t sampleBytes = pnmType_ != '4' && pnmNumbers_[2] > 255 ? 2 : 1;
        skip_ = pnmType_ == '4' ? (width + 7) / 8 * height
                                : width * height * (pnmType_ == '6' ? 3 : 1) * sampleBytes;
        if (c == '#' && skip_ > 0) --skip_;
        pnm_ = skip_ > 0 ? Pnm::Data : Pnm::Between;
        return false;
    }

    bool png_ends_with(uint8_t byte) {
        if (state_ == State::Skip) {
            if (--skip_ > 0) return false;
            state_ = State::Header;
            header_ = 0;
            return last_;
        }
        // The signature (8 bytes), then for each chunk its length and type.
        header_ = header_ << 8 | byte;
        if (++seen_ < 8 + 8 || (seen_ - 8) % 8 != 0) return false;
        const auto length = static_cast<uint32_t>(header_ >> 32);
        last_ = static_cast<uint32_t>(header_) == 0x49454E44u;  // "IEND"
        skip_ = uint64_t{length} + 4;                           // the data and the CRC
        seen_ = 8;
        state_ = State::Skip;
        return false;
    }

    bool jpeg_ends_with(uint8_t byte) {
        switch (state_) {
            case State::Header:  // the first byte, 0xFF of SOI
            case State::Marker:
                state_ = byte == 0xFF ? State::Code : State::Lost;
                return false;
            case State::EntropyMarker:
                if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) {
                    state_ = State::Entropy;
                    return false;
                }
                [[fallthrough]];
            case State::Code:
                return jpeg_marker(byte);
            case State::Length:
                skip_ = skip_ << 8 | byte;
                if (++seen_ < 2) return false;
                if (skip_ < 2) {
                    state_ = State::Lost;
                    return false;
                }
                skip_ -= 2;
                state_ = skip_ > 0 ? State::Skip : after_segment();
                return false;
            case State::Skip:
                if (--skip_ == 0) state_ = after_segment();
                return false;
            case State::Entropy:
                if (byte == 0xFF) state_ = State::EntropyMarker;
                return false;
            case State::Lost:
                return false;
        }
        return false;
    }

    bool jpeg_marker(uint8_t code) {
        if (code == 0xFF) return false;  // fill bytes before a marker
        if (code == 0xD9) return true;   // end of image
        scan_ = code == 0xDA;
        if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            state_ = State::Marker;
            return false;
        }
        state_ = State::Length;
        skip_ = 0;
        seen_ = 0;
        return false;
    }

    State after_segment() const { return scan_ ? State::Entropy : State::Marker; }

    Format format_;
    State state_ = State::Header;
    uint64_t header_ = 0;
    uint64_t skip_ = 0;
    uint64_t seen_ = 0;
    uint8_t bmpHead_[54] = {};
    enum class Pnm { Magic, Type, Blank, Comment, Number, Data, Between, Lost } pnm_ = Pnm::Magic;
    uint8_t pnmType_ = 0;
    uint64_t pnmNumbers_[3] = {};
    size_t pnmCount_ = 0;
    bool last_ = false;  // PNG: the chunk being skipped is IEND
    bool scan_ = false;  // JPEG: the segment being skipped starts a scan
};

// How long a wait for a stream's bytes goes before it asks whether to stop: a
// signal that came just before the wait began ends it this late.
constexpr int kStopCheckMilliseconds = 200;

// Up to `count` bytes of a stream, waiting for them in poll: 0 at its end, -1
// with errno. A signal ends the wait (poll is never restarted), as `stopAsked`
// does (EINTR); a FIFO opened without waiting for a writer (O_NONBLOCK) waits
// here for one instead.
ssize_t read_stream(int fd, uint8_t* bytes, size_t count, const std::function<bool()>& stopAsked) {
    for (;;) {
        pollfd wanted{fd, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, stopAsked ? kStopCheckMilliseconds : -1);
        if (ready < 0) return -1;
        if (ready == 0) {
            if (!stopAsked()) continue;
            errno = EINTR;
            return -1;
        }
        const ssize_t got = ::read(fd, bytes, count);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    }
}

// Copies the stream `in` into `fd`, from the first bytes (read already) to the
// end of the file's structure or of the stream; the copy is the one the readers
// see. Bytes after the file's end are left unread.
bool spool_stream(int in, int fd, const std::vector<uint8_t>& start, Format format,
                  const std::function<bool()>& stopAsked, std::string& error) {
    FileEnd end(format);
    std::vector<uint8_t> chunk = start;
    chunk.resize(std::max(chunk.size(), kSpoolChunkBytes));
    size_t got = start.size();
    uint64_t total = 0;
    for (;;) {
        const size_t kept = end.take(chunk.data(), got);
        total += kept;
        if (total > kMaxSpooledBytes) {
            error = "more than " + std::to_string(kMaxSpooledBytes >> 30) +
                    " GiB in the stream, more than any image the plug-in can take";
            return false;
        }
        if (!write_all(fd, chunk.data(), kept)) {
            error = std::string("cannot keep it in a temporary file: ") + std::strerror(errno);
            return false;
        }
        if (kept < got) return true;
        const ssize_t read = read_stream(in, chunk.data(), chunk.size(), stopAsked);
        // A signal ends the read: the program asked for interruptible calls
        // (SA_RESTART off) to be able to stop here.
        if (read < 0) {
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (read == 0) return true;
        got = static_cast<size_t>(read);
    }
}

// The first bytes of a stream, enough to tell its format.
bool read_start(int in, std::vector<uint8_t>& start, const std::function<bool()>& stopAsked,
                std::string& error) {
    start.resize(kMagicBytes);
    size_t got = 0;
    while (got < start.size()) {
        const ssize_t read = read_stream(in, start.data() + got, start.size() - got, stopAsked);
        if (read < 0) {  // interrupted by a signal too: see spool_stream
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (read == 0) break;
        got += static_cast<size_t>(read);
    }
    start.resize(got);
    return true;
}

FilePtr open_descriptor(FdCloser& owner, std::string& error) {
    if (::lseek(owner.fd, 0, SEEK_SET) != 0) {
        error = std::string("cannot rewind its copy: ") + std::strerror(errno);
        return nullptr;
    }
    FilePtr file(::fdopen(owner.fd, "rb"));
    if (!file) {
        error = std::strerror(errno);
        return nullptr;
    }
    owner.fd = -1;  // the stream closes it now
    return file;
}

// A stream that cannot seek (a pipe, a FIFO, a device), kept in an unlinked
// temporary file once its first bytes are an image file's, so that every
// format may seek in it. Nothing is kept before they say what it is.
FilePtr spool_stream_input(int in, const std::function<bool()>& stopAsked, std::string& error) {
    if (::isatty(in) == 1) {
        error = "a terminal, not an image file";
        return nullptr;
    }
    std::vector<uint8_t> start;
    if (!read_start(in, start, stopAsked, error)) return nullptr;
    if (start.empty()) {
        error = "empty file";
        return nullptr;
    }
    const Format format = recognise(start.data(), start.size());
    if (format == Format::Unknown) {
        error = kUnknownFormat;
        return nullptr;
    }
    FdCloser spool{make_unlinked_file(error)};
    if (spool.fd < 0 || !spool_stream(in, spool.fd, start, format, stopAsked, error))
        return nullptr;
    return open_descriptor(spool, error);
}

FilePtr open_standard_input(const std::function<bool()>& stopAsked, std::string& error) {
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // A file redirected from its start is read where it lies, without a copy.
    if (S_ISREG(status.st_mode) && ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        FdCloser own{::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)};
        if (own.fd < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        return open_descriptor(own, error);
    }
    return spool_stream_input(STDIN_FILENO, stopAsked, error);
}

// A named input: a regular file is read where it lies; a FIFO or a device is
// read as standard input is. The open does not wait for a FIFO's writer
// (O_NONBLOCK), so that a signal can end the wait in its reads.
FilePtr open_named_input(const std::string& path, const std::function<bool()>& stopAsked,
                         std::string& error) {
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat status {};
    if (fd.fd < 0 || ::fstat(fd.fd, &status) != 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "cannot open: is a directory";
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) return spool_stream_input(fd.fd, stopAsked, error);
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    return open_descriptor(fd, error);
}

}  // namespace

std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           std::string& error) {
    return open_image_pages(path, ReadOptions{}, error);
}

namespace {

Pages open_recognised(FilePtr file, const ReadOptions& options, std::string& error) {
    uint8_t magic[kMagicBytes] = {};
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
        case Format::Gif:
            return open_gif(std::move(file), options, error);
        case Format::Webp:
            return open_webp(std::move(file), options, error);
        case Format::Jpx:
            return open_jpx(std::move(file), options, error);
        case Format::Unknown:
            break;
    }
    error = kUnknownFormat;
    return {};
}

// What the pages' file is at the open, for the export to tell that it changed.
std::shared_ptr<const InputFile> identify(std::FILE* file) {
    struct stat status {};
    if (::fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    auto identity = std::make_shared<const InputFile>(fileno(file), status);
    return identity->fd() >= 0 ? identity : nullptr;
}

}  // namespace

std::vector<std::unique_ptr<ImageSource>> open_image_pages(const std::string& path,
                                                           const ReadOptions& options,
                                                           std::string& error) {
    FilePtr file = path == "-" ? open_standard_input(options.stopAsked, error)
                               : open_named_input(path, options.stopAsked, error);
    if (!file) return {};
    const std::shared_ptr<const InputFile> identity = identify(file.get());
    Pages pages = open_recognised(std::move(file), options, error);
    for (const std::unique_ptr<ImageSource>& page : pages) page->set_input_file(identity);
    return pages;
}

struct StreamEnd::Follower {
    Format format;
    FileEnd end;
};

StreamEnd::StreamEnd(const uint8_t* first, size_t count) {
    const Format format = recognise(first, count);
    follower_ = std::make_unique<Follower>(Follower{format, FileEnd(format)});
}

StreamEnd::~StreamEnd() = default;

bool StreamEnd::recognised() const {
    return follower_->format != Format::Unknown;
}

size_t StreamEnd::take(const uint8_t* bytes, size_t count) {
    return follower_->end.take(bytes, count);
}

}  // namespace reader
