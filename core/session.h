// The state of one export, from VRXDLbegin_write to VRXDLend_write.
//
// The record is one zero-filled block of fixed size; the host holds its address
// as an opaque handle. Encoders keep pointers into it between calls, so it never
// moves. It must stay trivially constructible: zero bytes are its initial state.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "core/option_limits.h"
#include "vrxdl.h"

struct ExportSession;

constexpr int kFileNameCapacity = 260;
constexpr int kMaxObjects = 300;
constexpr uint32_t kJpegBufferSize = 65536;

// libjpeg's destination manager with the two fields the plug-in's routines need.
struct JpegDestination {
    jpeg_destination_mgr manager;
    ExportSession* exportSession;
    JOCTET* outputBuffer;
};

struct JpegEncoder {
    jpeg_compress_struct compressor;
    jpeg_error_mgr errorManager;
    // Directly behind errorManager: the error routine, which receives only the
    // compressor, finds the jump buffer from the error manager's address.
    std::jmp_buf recoveryPoint;
    JpegDestination destinationManager;
};

struct ExportSession {
    char fileName[kFileNameCapacity];
    uint32_t fileHandle;
    const HostIo* io;
    BITMAPINFOHEADER header;
    uint32_t rowsWritten;
    const OptionList* options;
    TIFF* tiff;
    bool paletteSwapped;
    int32_t tiffBytes;
    JpegEncoder jpeg;
    png_structp png;
    png_infop pngInfo;
    int32_t colorType;
    png_rw_ptr pngWriteCallback;
    int32_t objectCount;
    uint32_t compression;
    uint32_t streamStart;
    uint32_t streamEnd;
    bool inStreamData;
    int32_t rootObject;
    int32_t infoObject;
    RGBQUAD* palette;
    int32_t predictor;
    bool appending;
    uint32_t pagesOffset;
    uint32_t prevXref;
    uint32_t prevSize;
    uint32_t xrefOffsets[kMaxObjects];

    // Security state.
    int32_t keyLength;
    uint8_t ownerPassword[kPasswordCapacity];
    uint8_t userPassword[kPasswordCapacity];
    int32_t permissions;
    uint8_t fileId1[16];
    uint8_t fileId2[16];
    uint8_t ownerKey[32];
    uint8_t userKey[32];
    uint8_t encryptionKey[16];
    int32_t encryptObject;
    uint8_t* streamBuffer;
    int32_t streamBufferLength;

    // Bookkeeping of this implementation.
    size_t streamBufferCapacity;  // bytes allocated behind streamBuffer
    bool jpegStarted;             // the compressor exists and must be destroyed
    bool jpegFailed;              // a library error aborted the compressor
    bool writeFailed;             // a write of the file fell short; the file is damaged
    // Chunk parser state of filter_png_output.
    uint32_t pngChunkRemaining;   // payload bytes left in the current chunk
    uint8_t pngHeaderBytes[8];    // length and type of the chunk being read
    uint32_t pngHeaderFill;       // bytes of pngHeaderBytes gathered
    uint32_t pngCrcRemaining;     // CRC bytes still to drop
    uint32_t pngSignatureRemaining;
    bool pngChunkIsData;
    bool pngFailed;               // libpng raised an error; the encoder is unusable
    bool pngStarted;
    // The TIFF coder's coded-byte buffer and the 24-bit row copy, both for the
    // whole export (see tiff_encoder.cpp).
    uint8_t* tiffCodedBuffer;
    uint8_t* tiffRowBuffer;
};

// The bitmap's row size in bytes: rows are padded to a multiple of 4 bytes.
// Callers have checked that the product fits (see image_is_supported).
uint32_t bitmap_row_size(const BITMAPINFOHEADER& header);

// The bytes a row's pixels take, without the padding: what every coder reads of
// a row, and the least stride a block can have.
uint32_t row_data_size(const BITMAPINFOHEADER& header);

// True for the depths, sizes and row sizes the plug-in codes.
bool image_is_supported(const BITMAPINFOHEADER& header);

// The number of the object whose body is being written.
inline uint32_t current_object_number(const ExportSession& session) {
    return session.prevSize + static_cast<uint32_t>(session.objectCount);
}
