// The state of one export, from VRXDLbegin_write to VRXDLend_write.
//
// The record is one zero-filled block of fixed size; the host holds it as an
// opaque handle. Encoders keep pointers into it between calls, so it never
// moves. It must stay trivially constructible: zero bytes are its initial state.
//
// Its fields are grouped by the layer that owns them: the bitmap and the coding
// chosen for it, the object table of the PDF writer, the security handler's
// keys, the output stage with the cipher of the stream being written, and one slot for the state
// of the encoder that codes the image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/geometry_options.h"
#include "vr8pdf/limits.h"
#include "vrxdl.h"

struct OutputStage;  // where stream data and strings go: pdf/output.h
struct Encoder;      // the chosen coding's operations: encode/encoder.h

constexpr int kFileNameCapacity = 260;
constexpr int kMaxObjects = 300;
// Room for the largest encoder state (the DCT compressor with its managers and
// recovery point); each encoder checks that its own record fits.
constexpr size_t kEncoderStateSize = 2048;
// Enough for every record an encoder keeps (jump buffers, 64-bit words). A
// number, not alignof(std::max_align_t): one toolchain gives that two values in
// different translation units, depending on which C header defined it first.
constexpr size_t kEncoderStateAlignment = 16;
// Room for the cipher of the stream being written (RC4's state, or AES-256's key
// schedule with its chaining block and a partial block); security/stream_cipher.h
// checks that its record fits.
constexpr size_t kStreamCipherStateSize = 1408;

// The host's bitmap as this export sees it.
struct BitmapState {
    BITMAPINFOHEADER header;
    RGBQUAD* palette;      // the host's colour table, behind its header
    bool paletteSwapped;   // a light-first bilevel table was swapped to dark-first
    uint32_t rowsWritten;  // rows handed to the encoder so far
    bool rowsRefused;      // a block was refused: the page lacks rows the host sent
};

// How the image data is coded; settled before the image dictionary is written.
struct CodingChoice {
    uint32_t compression;  // one of vr8pdf/codings.h's codes
    int32_t colorType;     // the PNG colour type of the Flate path
    int32_t predictor;     // 1 or 2 at the start; 10 to 14 for PNG row filters
};

// Image data a host handed over already coded, written as the image stream
// instead of rows (encode/carried_data.h). The bytes stay the host's: in its
// value, or behind its reader.
struct CarriedData {
    const uint8_t* bytes;    // null: the rows are coded, or the reader gives the data
    uint32_t length;         // the bytes written, within the host's value
    DataReader reader;       // read not null: the host reads the data out piece by piece
    uint8_t readDigest[32];  // SHA-256 of the bytes the reader gave the check
    uint32_t components;     // samples per pixel the data decodes to
    int32_t colorTransform;  // a JPEG's /ColorTransform for three or four components
    bool inverted;           // four JPEG components stored inverted (Adobe's CMYK)
    bool fax;                // CCITT fax data of one strip, not a JPEG file
    int32_t faxK;            // its /K: -1 Group 4, 0 or 1 Group 3
    bool png;                // a PNG's IDAT data: zlib, rows behind PNG filter bytes
    bool jpx;                // JPEG 2000 data: a JP2 file or a codestream
};

// A colour profile the host handed over for the page's colours, written as an
// ICC stream that the image's colour space names (encode/color_profile.h).
// The bytes stay the host's.
struct ProfileData {
    const uint8_t* bytes;  // null: device colours
    uint32_t length;       // the profile's own size, within the host's value
    uint32_t components;   // 1 (gray), 3 (RGB) or 4 (CMYK)
};

// The PDF writer's numbering and locations of this export's objects.
struct ObjectTable {
    int32_t objectCount;  // objects counted so far; the last one's position
    uint32_t xrefOffsets[kMaxObjects];
    uint32_t prevSize;  // the existing file's /Size; 0 for a new file
    int32_t rootObject;
    int32_t infoObject;
    int32_t encryptObject;  // position of the encryption dictionary
    bool appending;
    uint32_t pagesOffset;  // the update's page tree root
    uint32_t prevXref;     // the existing file's last cross-reference offset
    uint32_t streamStart;  // first byte of the image stream's data
    uint32_t streamEnd;    // just behind its last byte
    // The soft mask is written right behind the image stream, numbered behind
    // the last object (7 x i + 10, the number a page leaves free), so that the
    // end of the file keeps its fixed text. While it is written, its number is
    // the current object's.
    uint32_t maskObject;  // 0: no mask, or not being written now
    uint32_t maskOffset;  // its header line; 0 when the page has none
    bool prevMasked;      // the existing file's last page has a mask: its /Size is one more
};

// Revision 6 (AES-256): passwords as prepared for the hash, and the strings of
// the encryption dictionary, made for a new file or read from an existing one.
struct Revision6Keys {
    uint8_t ownerPassword[kMaxPreparedPasswordLength];
    uint32_t ownerPasswordLength;
    uint8_t userPassword[kMaxPreparedPasswordLength];
    uint32_t userPasswordLength;
    uint8_t fileKey[32];
    uint8_t ownerHash[48];     // /O: hash, validation salt, key salt
    uint8_t userHash[48];      // /U
    uint8_t ownerFileKey[32];  // /OE: the file key under the owner password
    uint8_t userFileKey[32];   // /UE: the file key under the user password
    uint8_t perms[16];         // /Perms
    bool ready;                // keys made or recovered: strings and streams can be encrypted
};

// The Standard security handler's passwords and keys.
struct SecurityState {
    int32_t keyLength;  // file key bytes: 0 (not encrypted), 5, 16, or 32 (AES-256, revision 6)
    uint8_t ownerPassword[kPasswordCapacity];
    uint8_t userPassword[kPasswordCapacity];
    int32_t permissions;
    uint8_t fileId1[16];
    uint8_t fileId2[16];
    uint8_t ownerKey[32];
    uint8_t userKey[32];
    uint8_t encryptionKey[16];
    Revision6Keys revision6;
};

// Where the output primitives send their bytes.
struct OutputState {
    const OutputStage* stage;  // null: straight to the host's file
    uint8_t* streamBuffer;     // where an encrypting stage puts ciphertext on its way to the file
    int32_t streamBufferLength;
    size_t streamBufferCapacity;
    bool writeFailed;     // a write fell short somewhere: the file is damaged
    bool streamOpen;      // the encrypting stage has keyed the cipher of the current stream
    int64_t streamTaken;  // bytes of the current stream's data taken so far
    alignas(16) unsigned char streamCipher[kStreamCipherStateSize];
};

// The encoder of the chosen coding and its private state.
// The soft mask of a page whose host sends alpha rows (encode/soft_mask.h): its
// coder lives on the heap, since its coded data waits there until the image
// stream is done.
struct SoftMaskState;
struct MaskSlot {
    bool wanted;           // the host sends a block of alpha rows behind each block of rows
    bool alphaNext;        // the next block is the alpha of the block before
    int32_t blockRows;     // rows of that block as the host sent them
    int32_t pendingRows;   // the ones that reached the encoder
    SoftMaskState* coder;  // null until the export starts
};

struct EncoderSlot {
    const Encoder* operations;  // null until the coding is chosen
    bool inStreamData;          // the encoder's output is image stream data now
    alignas(kEncoderStateAlignment) unsigned char state[kEncoderStateSize];
};

struct ExportSession {
    char fileName[kFileNameCapacity];
    uint32_t fileHandle;
    const HostIo* io;
    const OptionList* options;
    BitmapState image;
    CodingChoice coding;
    PageGeometry geometry;  // the host's page geometry options, read before anything is written
    CarriedData carried;
    ProfileData profile;
    ObjectTable objects;
    SecurityState security;
    OutputState output;
    EncoderSlot encoder;
    MaskSlot mask;
};

// The bitmap's row size in bytes: rows are padded to a multiple of 4 bytes.
// Callers have checked that the product fits (see image_is_supported).
uint32_t bitmap_row_size(const BITMAPINFOHEADER& header);

// The bytes a row's pixels take, without the padding: what every coder reads of
// a row, and the least stride a block can have.
uint32_t row_data_size(const BITMAPINFOHEADER& header);

// The colours taken from the host's table of a 4- or 8-bit image: biClrUsed
// when it is set and below 2 to the power of the depth, else all of those.
uint32_t table_colors_used(const BITMAPINFOHEADER& header);

// True for the depths, sizes and row sizes the plug-in codes.
bool image_is_supported(const BITMAPINFOHEADER& header);

// Gray (16) and RGB (48) bitmaps of 16-bit samples, which a host sends only
// with "DEEP_SAMPLES": each sample big-endian, as PDF stores it, RGB in red,
// green, blue order.
bool has_deep_samples(const BITMAPINFOHEADER& header);

// True for a bitmap of 16-bit samples whose sizes and row sizes the plug-in codes.
bool deep_image_is_supported(const BITMAPINFOHEADER& header);

// 32-bit bitmaps, which a host sends only with "CMYK_SAMPLES": four 8-bit ink
// samples a pixel in cyan, magenta, yellow, black order, 0 for no ink.
bool has_cmyk_samples(const BITMAPINFOHEADER& header);

// True for a bitmap of ink samples whose sizes and row sizes the plug-in codes.
bool cmyk_image_is_supported(const BITMAPINFOHEADER& header);

// The number of the object whose body is being written.
inline uint32_t current_object_number(const ExportSession& session) {
    if (session.objects.maskObject != 0) return session.objects.maskObject;
    return session.objects.prevSize + static_cast<uint32_t>(session.objects.objectCount);
}
