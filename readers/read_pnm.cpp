// Netpbm images: PBM (P1, P4) as 1-bit rows where 1 is black, PGM (P2, P5) as
// 8-bit gray, PPM (P3, P6) as 24-bit rows. Samples of any maximum up to 65535
// (two bytes, most significant first, above 255) are scaled to 0..255, or, where
// ReadOptions keep 16-bit samples and the maximum is above 255, to 0..65535 as
// 16-bit gray and RGB rows (rounded: each sample keeps a value of its own, so
// the file's samples can be told back from them).
//
// Binary rows are read a run of rows per call (up to kReadBytes at a time, at
// least one row), then put in the host's order in the caller's rows.
//
// A file may hold several images one after another, each with its header (as
// netpbm's tools write a sequence): every image is a page. Blanks between
// them are allowed; whatever follows that does not start like a header is not
// an image and is left alone.
#include "readers/read_pnm.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace reader {
namespace {

constexpr const char* kFormat = "PNM";
constexpr uint32_t kMaxSampleValue = 65535;
// How much of a binary file one read takes, as whole rows.
constexpr size_t kReadBytes = 1 << 20;

enum class Kind { Bits, Gray, Rgb };

struct PnmHeader {
    Kind kind = Kind::Bits;
    bool plain = false;  // P1, P2, P3: decimal text instead of bytes
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maxValue = 1;
};

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next character that is not blank and not part of a comment, or EOF.
int next_visible(std::FILE* file) {
    for (;;) {
        int c = std::getc(file);
        if (c == '#') {
            do c = std::getc(file);
            while (c != '\n' && c != '\r' && c != EOF);
            if (c == EOF) return EOF;
            continue;
        }
        if (!is_space(c)) return c;
    }
}

enum class NumberResult { Ok, End, Malformed };

// A decimal number, leading blanks and comments skipped; the character after it
// is consumed (it ends the number and must be blank, or the end of the file),
// except for a comment's '#', which is left to be read and given as `ending`.
NumberResult read_number(std::FILE* file, uint32_t limit, uint32_t& value, int* ending = nullptr) {
    int c = next_visible(file);
    if (c == EOF) return NumberResult::End;
    if (c < '0' || c > '9') return NumberResult::Malformed;
    uint64_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > limit) return NumberResult::Malformed;
        c = std::getc(file);
    }
    if (c == '#')
        (void)std::ungetc(c, file);  // one character back always fits
    else if (c != EOF && !is_space(c))
        return NumberResult::Malformed;
    if (ending != nullptr) *ending = c;
    value = static_cast<uint32_t>(number);
    return NumberResult::Ok;
}

// In a binary file the samples start right after the one blank that ends the
// header's last number; a comment there would leave no place to start from.
bool check_header_end(const PnmHeader& header, int ending, std::string& error) {
    if (header.plain || ending != '#') return true;
    error = std::string("bad PNM file: the ") +
            (header.kind == Kind::Bits ? "height" : "maximum sample value") +
            " is followed by a comment instead of the one blank before the samples";
    return false;
}

bool read_header(std::FILE* file, PnmHeader& header, std::string& error) {
    char magic[2] = {};
    if (!read_exact(file, magic, 2) || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') {
        error = "bad PNM file: unknown magic number";
        return false;
    }
    const int type = magic[1] - '0';
    header.plain = type <= 3;
    header.kind = type % 3 == 1 ? Kind::Bits : (type % 3 == 2 ? Kind::Gray : Kind::Rgb);
    // Larger sizes are refused by the size check; this only keeps the numbers sane.
    constexpr uint32_t kSizeLimit = 0x7FFFFFFF;
    int ending = EOF;
    if (read_number(file, kSizeLimit, header.width) != NumberResult::Ok ||
        read_number(file, kSizeLimit, header.height, &ending) != NumberResult::Ok) {
        error = "bad PNM file: the size is malformed or missing";
        return false;
    }
    if (header.kind == Kind::Bits) return check_header_end(header, ending, error);
    if (read_number(file, kSizeLimit, header.maxValue, &ending) != NumberResult::Ok) {
        error = "bad PNM file: the maximum sample value is malformed or missing";
        return false;
    }
    if (!check_header_end(header, ending, error)) return false;
    if (header.maxValue == 0 || header.maxValue > kMaxSampleValue) {
        error = "bad PNM file: maximum sample value " + std::to_string(header.maxValue) +
                " is outside 1 to 65535";
        return false;
    }
    return true;
}

using SharedFile = std::shared_ptr<std::FILE>;

// The bytes of one row of a binary image.
uint64_t binary_row_bytes(const PnmHeader& header) {
    if (header.kind == Kind::Bits) return (uint64_t{header.width} + 7) / 8;
    const uint64_t samples = uint64_t{header.width} * (header.kind == Kind::Rgb ? 3 : 1);
    return samples * (header.maxValue > 255 ? 2 : 1);
}

bool has_deep_rows(const ImageInfo& info) {
    return info.header.biBitCount == 16 || info.header.biBitCount == 48;
}

class PnmSource : public ImageSource {
public:
    PnmSource(ImageInfo info, SharedFile file, const PnmHeader& header, int64_t dataOffset)
        : ImageSource(std::move(info)),
          file_(std::move(file)),
          header_(header),
          offset_(dataOffset),
          channels_(header.kind == Kind::Rgb ? 3u : 1u),
          sampleBytes_(header.maxValue > 255 ? 2u : 1u),
          deep_(has_deep_rows(this->info())) {
        if (deep_) {
            deepScale_.resize(header.maxValue + 1);
            for (uint32_t v = 0; v <= header.maxValue; ++v)
                deepScale_[v] = static_cast<uint16_t>(
                    (static_cast<uint64_t>(v) * 65535 + header.maxValue / 2) / header.maxValue);
            return;
        }
        scale_.resize(header.maxValue + 1);
        for (uint32_t v = 0; v <= header.maxValue; ++v) scale_[v] = scale_to_8(v, header.maxValue);
    }

protected:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        if (!header_.plain) return read_binary_rows(destination, rowCount, rowStride, error);
        // Text goes through the stream that the file's other pages share: it is
        // read on from where this page left it.
        if (!seek_to(file_.get(), offset_)) {
            error = "PNM read failed";
            return false;
        }
        const bool read = read_plain_rows(destination, rowCount, rowStride, error);
        offset_ = ftello(file_.get());
        return read;
    }

private:
    bool read_plain_rows(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                         std::string& error) {
        for (uint32_t i = 0; i < rowCount; ++i) {
            if (!read_plain_row(destination + rowStride * i, error)) {
                if (error.empty()) error = truncated_at(i);
                return false;
            }
        }
        return true;
    }

    std::string truncated_at(uint32_t rowInCall) const {
        return "truncated PNM: row " + std::to_string(next_row() + rowInCall + 1) + " of " +
               std::to_string(header_.height) + " is incomplete";
    }

    size_t file_row_bytes() const { return static_cast<size_t>(binary_row_bytes(header_)); }

    // The next `rows` binary rows into block_, one read for all of them; the
    // number of rows complete. Short of all of them, a row at a time finds
    // where the file ends.
    size_t read_binary_block(size_t rows, size_t fileRow) {
        block_.resize(rows * fileRow);
        const int fd = fileno(file_.get());
        size_t complete = rows;
        if (!read_at(fd, offset_, block_.data(), block_.size())) {
            complete = 0;
            while (complete < rows &&
                   read_at(fd, offset_ + static_cast<int64_t>(complete * fileRow),
                           block_.data() + complete * fileRow, fileRow))
                ++complete;
        }
        offset_ += static_cast<int64_t>(complete * fileRow);
        return complete;
    }

    // The rows that arrived are put in place before a short read is reported,
    // so that a bad sample in them is named first, as it is read.
    bool read_binary_rows(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                          std::string& error) {
        const size_t fileRow = file_row_bytes();
        const size_t rowsPerRead = std::max<size_t>(1, kReadBytes / fileRow);
        for (uint32_t done = 0; done < rowCount;) {
            const uint32_t rows =
                static_cast<uint32_t>(std::min<size_t>(rowsPerRead, rowCount - done));
            const size_t complete = read_binary_block(rows, fileRow);
            for (uint32_t i = 0; i < complete; ++i) {
                if (!store_binary_row(block_.data() + i * fileRow,
                                      destination + rowStride * (done + i), error))
                    return false;
            }
            if (complete < rows) {
                error = truncated_at(done + static_cast<uint32_t>(complete));
                return false;
            }
            done += rows;
        }
        return true;
    }

    bool store_binary_row(const uint8_t* bytes, uint8_t* destination, std::string& error) {
        if (header_.kind == Kind::Bits) {
            std::memcpy(destination, bytes, file_row_bytes());
            return true;
        }
        const size_t samples = size_t{header_.width} * channels_;
        if (sampleBytes_ == 1) {
            std::memcpy(destination, bytes, samples);
            return samples_in_place(destination, error);
        }
        samples_.resize(samples);
        for (size_t s = 0; s < samples; ++s)
            samples_[s] = static_cast<uint32_t>(bytes[2 * s] << 8 | bytes[2 * s + 1]);
        return store_samples(destination, error);
    }

    bool read_plain_row(uint8_t* destination, std::string& error) {
        if (header_.kind == Kind::Bits) return read_plain_bits(destination, error);
        const size_t samples = size_t{header_.width} * channels_;
        samples_.resize(samples);
        for (size_t s = 0; s < samples; ++s) {
            const NumberResult result = read_number(file_.get(), kMaxSampleValue, samples_[s]);
            if (result == NumberResult::Malformed) {
                error = "bad PNM file: malformed sample";
                return false;
            }
            if (result == NumberResult::End) return false;
        }
        return store_samples(destination, error);
    }

    bool read_plain_bits(uint8_t* destination, std::string& error) {
        std::memset(destination, 0, (size_t{header_.width} + 7) / 8);
        for (uint32_t x = 0; x < header_.width; ++x) {
            const int c = next_visible(file_.get());
            if (c == EOF) return false;
            if (c != '0' && c != '1') {
                error = "bad PNM file: malformed bit";
                return false;
            }
            if (c == '1')
                destination[x / 8] = static_cast<uint8_t>(destination[x / 8] | 0x80u >> (x % 8));
        }
        return true;
    }

    // Byte samples read into the row itself: checked, scaled and, for colour,
    // turned from red-green-blue to blue-green-red where they lie.
    bool samples_in_place(uint8_t* row, std::string& error) {
        const size_t samples = size_t{header_.width} * channels_;
        if (header_.maxValue != 255) {
            const uint8_t* high =
                std::find_if(row, row + samples, [&](uint8_t v) { return v > header_.maxValue; });
            if (high != row + samples) {
                error = "bad PNM file: sample " + std::to_string(*high) + " is above the maximum " +
                        std::to_string(header_.maxValue);
                return false;
            }
            for (size_t s = 0; s < samples; ++s) row[s] = scale_[row[s]];
        }
        if (channels_ == 3) {
            for (size_t x = 0; x < samples; x += 3) std::swap(row[x], row[x + 2]);
        }
        return true;
    }

    bool store_samples(uint8_t* destination, std::string& error) {
        for (uint32_t value : samples_) {
            if (value > header_.maxValue) {
                error = "bad PNM file: sample " + std::to_string(value) + " is above the maximum " +
                        std::to_string(header_.maxValue);
                return false;
            }
        }
        if (deep_) {
            // Red, green, blue as the file has them, each sample big-endian.
            for (size_t s = 0; s < samples_.size(); ++s) {
                const uint16_t value = deepScale_[samples_[s]];
                destination[2 * s] = static_cast<uint8_t>(value >> 8);
                destination[2 * s + 1] = static_cast<uint8_t>(value & 0xFF);
            }
            return true;
        }
        if (channels_ == 1) {
            for (uint32_t x = 0; x < header_.width; ++x) destination[x] = scale_[samples_[x]];
            return true;
        }
        for (uint32_t x = 0; x < header_.width; ++x) {
            destination[3 * x] = scale_[samples_[3 * x + 2]];
            destination[3 * x + 1] = scale_[samples_[3 * x + 1]];
            destination[3 * x + 2] = scale_[samples_[3 * x]];
        }
        return true;
    }

    SharedFile file_;
    PnmHeader header_;
    int64_t offset_;  // of the next row
    uint32_t channels_;
    uint32_t sampleBytes_;
    bool deep_;
    std::vector<uint8_t> scale_;
    std::vector<uint16_t> deepScale_;
    std::vector<uint8_t> block_;  // binary rows as read, a run at a time
    std::vector<uint32_t> samples_;
};

// Samples (or bits) of an image's data, as text.
uint64_t sample_count(const PnmHeader& header) {
    return uint64_t{header.width} * header.height * (header.kind == Kind::Rgb ? 3 : 1);
}

// Where the image whose data starts at `dataOffset` ends: by its size for
// bytes, by reading past its numbers for text. -1 when the file ends first.
int64_t image_end(std::FILE* file, const PnmHeader& header, int64_t dataOffset, int64_t length) {
    if (!header.plain) {
        const uint64_t end =
            static_cast<uint64_t>(dataOffset) + binary_row_bytes(header) * header.height;
        return end <= static_cast<uint64_t>(length) ? static_cast<int64_t>(end) : -1;
    }
    if (!seek_to(file, dataOffset)) return -1;
    for (uint64_t left = sample_count(header); left > 0; --left) {
        if (header.kind == Kind::Bits) {
            if (next_visible(file) == EOF) return -1;
        } else {
            uint32_t ignored = 0;
            if (read_number(file, kMaxSampleValue, ignored) != NumberResult::Ok) return -1;
        }
    }
    return ftello(file);
}

// True when another image's header starts at `offset`, after any blanks; the
// stream is left at its magic number.
bool next_image_at(std::FILE* file, int64_t offset) {
    if (!seek_to(file, offset)) return false;
    int c = std::getc(file);
    while (is_space(c)) c = std::getc(file);
    const int type = std::getc(file);
    if (c != 'P' || type < '1' || type > '6') return false;
    const int64_t magic = ftello(file) - 2;
    return magic >= 0 && seek_to(file, magic);
}

std::unique_ptr<ImageSource> image_page(const SharedFile& file, PnmHeader& header,
                                        int64_t& dataOffset, const ReadOptions& options,
                                        std::string& error) {
    if (!read_header(file.get(), header, error)) return nullptr;
    // The stream has read ahead; its position is where the header ended.
    dataOffset = ftello(file.get());
    if (dataOffset < 0) {
        error = "PNM read failed";
        return nullptr;
    }
    const bool deep = options.deepSamples && header.kind != Kind::Bits && header.maxValue > 255;
    const uint16_t bits = header.kind == Kind::Bits   ? 1
                          : header.kind == Kind::Gray ? (deep ? 16 : 8)
                                                      : (deep ? 48 : 24);
    if (!check_image_size(kFormat, header.width, header.height, bits, error)) return nullptr;
    std::vector<RGBQUAD> palette;
    if (header.kind == Kind::Bits) palette = {make_color(255, 255, 255), make_color(0, 0, 0)};
    if (header.kind == Kind::Gray && !deep) palette = gray_palette();
    ImageInfo info =
        make_image_info(kFormat, header.width, header.height, bits, std::move(palette), 0, 0);
    return std::make_unique<PnmSource>(std::move(info), file, header, dataOffset);
}

}  // namespace

Pages open_pnm(FilePtr input, const ReadOptions& options, std::string& error) {
    const int64_t length = file_length(input.get());
    const SharedFile file(input.release(), FileCloser{});
    Pages pages;
    for (;;) {
        PnmHeader header;
        int64_t dataOffset = 0;
        std::string pageError;
        std::unique_ptr<ImageSource> page =
            image_page(file, header, dataOffset, options, pageError);
        if (!page) {
            error = pages.empty() ? pageError
                                  : "image " + std::to_string(pages.size() + 1) + ": " + pageError;
            return {};
        }
        pages.push_back(std::move(page));
        // An image cut short is the last: its rows say so when they are read.
        const int64_t end = image_end(file.get(), header, dataOffset, length);
        if (end < 0 || !next_image_at(file.get(), end)) return pages;
    }
}

}  // namespace reader
