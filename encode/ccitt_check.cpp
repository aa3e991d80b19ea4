#include "encode/ccitt_check.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <memory>

namespace {

// libtiff reads the data as the one strip of a small TIFF file: a header and a
// directory of our own, followed by the data where the caller keeps it.
constexpr uint16_t kEntryCount = 9;
constexpr uint32_t kDirectoryStart = 8;
constexpr uint32_t kHeaderSize = kDirectoryStart + 2 + 12 * kEntryCount + 4;

struct StripFile {
    uint8_t header[kHeaderSize];
    const uint8_t* data;
    uint32_t length;
    uint64_t position;
    bool complained;  // libtiff reported an error or a warning
};

void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* at, uint32_t value) {
    put16(at, value & 0xFFFF);
    put16(at + 2, value >> 16);
}

void put_entry(uint8_t*& at, uint16_t tag, uint16_t type, uint32_t value) {
    put16(at, tag);
    put16(at + 2, type);
    put32(at + 4, 1);
    if (type == TIFF_SHORT) {
        put16(at + 8, value);
        put16(at + 10, 0);
    } else {
        put32(at + 8, value);
    }
    at += 12;
}

void write_header(StripFile& file, const CcittLayout& layout) {
    uint8_t* at = file.header;
    std::memcpy(at, "II*\0", 4);
    put32(at + 4, kDirectoryStart);
    at += kDirectoryStart;
    put16(at, kEntryCount);
    at += 2;
    const bool group4 = layout.k < 0;
    uint32_t options = 0;
    if (layout.k > 0) options |= GROUP3OPT_2DENCODING;
    if (layout.byteAlign) options |= GROUP3OPT_FILLBITS;
    // Tags in ascending order, as a directory must hold them.
    put_entry(at, TIFFTAG_IMAGEWIDTH, TIFF_LONG, layout.columns);
    put_entry(at, TIFFTAG_IMAGELENGTH, TIFF_LONG, layout.rows);
    put_entry(at, TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1);
    put_entry(at, TIFFTAG_COMPRESSION, TIFF_SHORT, group4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
    put_entry(at, TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISWHITE);
    put_entry(at, TIFFTAG_STRIPOFFSETS, TIFF_LONG, kHeaderSize);
    put_entry(at, TIFFTAG_ROWSPERSTRIP, TIFF_LONG, layout.rows);
    put_entry(at, TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, file.length);
    put_entry(at, group4 ? TIFFTAG_GROUP4OPTIONS : TIFFTAG_GROUP3OPTIONS, TIFF_LONG, options);
    put32(at, 0);  // no further directory
}

StripFile& file_of(thandle_t client) { return *static_cast<StripFile*>(client); }

uint64_t file_size(const StripFile& file) { return uint64_t{kHeaderSize} + file.length; }

tmsize_t read_strip_file(thandle_t client, void* buffer, tmsize_t count) {
    StripFile& file = file_of(client);
    if (count < 0) return -1;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    tmsize_t done = 0;
    while (done < count && file.position < file_size(file)) {
        const uint64_t at = file.position;
        const uint8_t* from = at < kHeaderSize ? file.header + at : file.data + (at - kHeaderSize);
        const uint64_t left = at < kHeaderSize ? kHeaderSize - at : file_size(file) - at;
        const uint64_t wanted = static_cast<uint64_t>(count - done);
        const uint64_t piece = left < wanted ? left : wanted;
        std::memcpy(out + done, from, static_cast<size_t>(piece));
        done += static_cast<tmsize_t>(piece);
        file.position += piece;
    }
    return done;
}

tmsize_t refuse_write(thandle_t /*client*/, void* /*buffer*/, tmsize_t /*count*/) { return -1; }

toff_t seek_strip_file(thandle_t client, toff_t offset, int whence) {
    StripFile& file = file_of(client);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = file.position;
    if (whence == SEEK_END) base = file_size(file);
    const uint64_t target = base + offset;
    if (target < base) return static_cast<toff_t>(-1);
    file.position = target;
    return target;
}

int close_strip_file(thandle_t /*client*/) { return 0; }
toff_t size_of_strip_file(thandle_t client) { return file_size(file_of(client)); }
int map_nothing(thandle_t /*client*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void unmap_nothing(thandle_t /*client*/, void* /*base*/, toff_t /*size*/) {}

// Any message means the data is not what the page needs: libtiff's fax decoder
// says a cut or a bad code only as a warning.
int note_complaint(TIFF* /*tiff*/, void* client, const char* /*module*/, const char* /*format*/,
                   va_list /*arguments*/) {
    static_cast<StripFile*>(client)->complained = true;
    return 1;  // handled: no process-wide handler is called
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct OpenOptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct RowFree {
    void operator()(void* row) const { _TIFFfree(row); }
};

bool rows_decode(TIFF* tiff, const StripFile& file, const CcittLayout& layout) {
    const tmsize_t rowBytes = TIFFScanlineSize(tiff);
    if (rowBytes <= 0) return false;
    const std::unique_ptr<void, RowFree> row(_TIFFmalloc(rowBytes));
    if (row == nullptr) return false;
    for (uint32_t y = 0; y < layout.rows; ++y)
        if (TIFFReadScanline(tiff, row.get(), y, 0) != 1 || file.complained) return false;
    return true;
}

}  // namespace

bool ccitt_data_decodes(const uint8_t* data, uint32_t length, const CcittLayout& layout) {
    if (data == nullptr || length == 0 || layout.columns == 0 || layout.rows == 0 || layout.k < -1 ||
        layout.k > 1)
        return false;
    StripFile file{};
    file.data = data;
    file.length = length;
    write_header(file, layout);
    const std::unique_ptr<TIFFOpenOptions, OpenOptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (options == nullptr) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), note_complaint, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), note_complaint, &file);
    const std::unique_ptr<TIFF, TiffCloser> tiff(
        TIFFClientOpenExt("carried CCITT data", "rm", &file, read_strip_file, refuse_write,
                          seek_strip_file, close_strip_file, size_of_strip_file, map_nothing,
                          unmap_nothing, options.get()));
    return tiff != nullptr && !file.complained && rows_decode(tiff.get(), file, layout);
}
