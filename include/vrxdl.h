/*
 * vrxdl.h - the records and entry points of a VR8PDF export module as a host
 * compiles against them.
 *
 * The host loads VR8PDF.del by file name, finds the five VRXDL entry points by
 * name and drives one export per image:
 *
 *   VRXDLget_ext      registers the host's error callback, returns the descriptor
 *   VRXDLbegin_write  starts an export: bitmap header, colour table, options
 *   VRXDLwrite_block  hands over rows, top block first
 *   VRXDLend_write    finishes the file and releases the session
 *
 * All file access goes through the host's HostIo callbacks.
 */
#ifndef VRXDL_H
#define VRXDL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#endif

/* The option list is the host's std::map, laid out by the host's standard
   library. A module built with another standard library than its host's, such
   as the Windows module (built with GCC, for hosts built with Microsoft's
   compiler), cannot use that type: it reads the host's bytes, and the list is
   opaque to it. */
#if defined(_WIN32) && !defined(_MSC_VER) && !defined(VRXDL_OPAQUE_OPTION_LIST)
#define VRXDL_OPAQUE_OPTION_LIST 1
#endif

#if defined(__cplusplus) && !defined(VRXDL_OPAQUE_OPTION_LIST)
#include <map>
#include <string>
#endif

/* On Windows the module's exports are listed in its .def file. */
#if defined(_WIN32)
#define VRXDL_EXPORT
#else
#define VRXDL_EXPORT __attribute__((visibility("default")))
#endif

/* Every function that crosses the boundary, the five entry points and each
   callback of the host, uses the C calling convention, written out so that a
   host compiled with another default (/Gz or /Gr) still agrees with the module.
   It is what the records imply: their function pointers are declared without a
   convention, which for both Microsoft's compiler and GCC means __cdecl; the
   caller removes the arguments, so no callee depends on a count of argument
   bytes, and the entry points keep their plain names (__stdcall would export
   them as _VRXDLget_ext@4 and so on). */
#if defined(_WIN32)
#define VRXDL_CALL __cdecl
#else
#define VRXDL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
/* The Windows bitmap header, 40 bytes, as <windows.h> declares it (which a
   Windows build takes instead, so that a host including both compiles). Rows
   are bottom-up, each padded to a multiple of 4 bytes. */
typedef struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;

/* The header directly followed by the colour table (as many entries as the
   image uses; the array bound is only nominal). */
typedef struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;
#endif

/* Called for every error the module reports: its module handle, the error code
   (VRXDL_ERR_*), the tag "VRGXTIF.DEL" and a datum (the fileName argument of
   VRXDLbegin_write, or the session). */
typedef void(VRXDL_CALL* ErrorCallback)(void* module, int32_t code, const char* moduleTag,
                                        void* datum);

typedef struct PluginInfo {
    uint32_t flags;              /* written by the module: always 252 */
    ErrorCallback errorCallback; /* read by the module; may be null */
} PluginInfo;

/* The host's file callbacks. open answers 1 on success; mode 0x4000 only asks
   whether the file exists, mode 2 opens it for reading and writing and creates
   it when missing. read and write answer the byte count (-1 on error), seek the
   new position from the start (-1 on error); origin 0 start, 1 current, 2 end. */
typedef struct HostIo {
    int32_t(VRXDL_CALL* open)(const char* name, int32_t mode, uint32_t* handle);
    int32_t(VRXDL_CALL* close)(uint32_t handle);
    int32_t(VRXDL_CALL* read)(uint32_t handle, void* buffer, int32_t count);
    int32_t(VRXDL_CALL* write)(uint32_t handle, const void* buffer, int32_t count);
    int32_t(VRXDL_CALL* seek)(uint32_t handle, int32_t offset, int32_t origin);
} HostIo;

enum {
    VRXDL_OPEN_READWRITE = 2,
    VRXDL_OPEN_EXISTS = 0x4000,
    VRXDL_SEEK_SET = 0,
    VRXDL_SEEK_CUR = 1,
    VRXDL_SEEK_END = 2
};

/* One option value. Texts carry their terminating zero, which counts in length. */
typedef struct OptionValue {
    uint32_t length;
    uint32_t kind;
    uint8_t* data;
} OptionValue;

enum {
    VRXDL_KIND_BYTE = 0x04, /* number: the low 8 bits count */
    VRXDL_KIND_WORD = 0x08, /* number: 32-bit little-endian word */
    VRXDL_KIND_LONG = 0x10, /* number: 32-bit little-endian word */
    VRXDL_KIND_NUMBER_MASK = 0x1C,
    VRXDL_KIND_TEXT = 0x100,
    VRXDL_KIND_FLAG = 0x200
};

/* Coded data that the host reads out for the module piece by piece instead of
   holding it in memory whole: the value of the option "PNG_DATA_READER" is this
   record (its bytes, the value's length sizeof(DataReader); any kind). read
   copies `count` bytes of the data, from `offset` on, into `buffer` and answers
   `count`, or -1 when it cannot; the module asks for at most 65536 bytes at a
   time, never beyond `length`. The module reads the data through twice: once
   to check it before the target is touched, and once to write it into the
   page; a read that fails or answers another count, or a second reading that
   differs from the first, refuses the data with code 5 (VRXDL_ERR_DEPTH). The
   record is copied; read and context must stay valid until VRXDLend_write. */
typedef int32_t(VRXDL_CALL* DataReadCallback)(void* context, uint32_t offset, void* buffer,
                                              int32_t count);

typedef struct DataReader {
    uint32_t length; /* the data's bytes */
    DataReadCallback read;
    void* context; /* handed to read as it is */
} DataReader;

/* First word of a descriptor value (12 bytes: mark, capacity, reserved). */
#define VRXDL_DESCRIPTOR_MARK 0x321EE123u

/* Error codes passed to the ErrorCallback. */
enum {
    VRXDL_ERR_OPEN = 1,        /* cannot open, or cannot append to, the target */
    VRXDL_ERR_WRITE = 2,       /* a write failed; also ends every failed begin */
    VRXDL_ERR_IMAGE_WRITE = 3, /* a write of Flate image data fell short */
    VRXDL_ERR_MEMORY = 4,      /* out of memory, or the TIFF coder did not open */
    VRXDL_ERR_DEPTH =
        5 /* the bit depth or size of the image, or the page geometry, is not supported */
};

/* Results of VRXDLwrite_block and VRXDLend_write. */
enum {
    VRXDL_FAILED = 0,
    VRXDL_DONE = 1,
    VRXDL_DCT_FAILED = 3,
    VRXDL_NO_ROW_BUFFER = 4,
    VRXDL_NO_SESSION = 206
};

/* Filled by VRXDLend_write: only fileLength (byte offset 12) is written. */
typedef struct ExportResult {
    uint32_t reserved[3];
    uint32_t fileLength;
} ExportResult;

typedef int32_t(VRXDL_CALL* ProgressCallback)(int32_t zero, int32_t percent, uintptr_t userData);

/* The host's progress record, advanced by VRXDLwrite_block. */
typedef struct ProgressRecord {
    int32_t reserved0;
    int32_t done;  /* bytes of row data reported so far */
    int32_t total; /* divisor of the percentage */
    int32_t reserved3;
    int32_t step;    /* report when more than this many bytes have gathered */
    int32_t pending; /* bytes gathered since the last report */
    uintptr_t userData;
    ProgressCallback progressCallback;
} ProgressRecord;

#if defined(__cplusplus) && !defined(VRXDL_OPAQUE_OPTION_LIST)
}
/* The host's ordered map of export options. */
typedef std::map<std::string, OptionValue*> OptionList;
extern "C" {
#else
typedef struct OptionList OptionList;
#endif

VRXDL_EXPORT const char* VRXDL_CALL VRXDLget_ext(PluginInfo* info);
VRXDL_EXPORT const char* VRXDL_CALL VRXDLget_ver(void);
/* Returns the session, or null when the export does not start. The export is
   refused with code 5 (VRXDL_ERR_DEPTH) and a null result, before the target is
   opened (an existing file stays as it was, none is made), when an encryption
   option is in the list but cannot be read as its text: "ENCRYPT_AES256" within
   512 bytes, "ENCRYPT_128" and "ENCRYPT_40" within 33 (32 characters and the
   zero), and, when one of them asks for encryption, "ENCRYPT_USER" within the
   same; a number, a longer text, a descriptor or a value without bytes cannot.
   An absent option still means no encryption (or an empty user password).
   biBitCount 1, 4, 8 and 24 are taken; 16 (gray) and 48 (RGB) only with the
   option "DEEP_SAMPLES" (a flag, or the text "ON"): 16-bit samples, each most
   significant byte first, RGB in red, green, blue order, coded by Flate with
   /BitsPerComponent 16 in a PDF 1.5 file; a "PDF_COMPRESS" asking for another
   coding refuses such an export with code 5. biBitCount 32 is taken only with
   the option "CMYK_SAMPLES" (a flag, or the text "ON"): four 8-bit ink samples
   a pixel, cyan, magenta, yellow, black, 0 for no ink, written as they are as
   /DeviceCMYK (or as a four-component "ICC_PROFILE"), coded by Flate with PNG
   predictors of four colours; another coding is refused with code 5. */
VRXDL_EXPORT void* VRXDL_CALL VRXDLbegin_write(const char* openName, const HostIo* io,
                                               const char* fileName, BITMAPINFO* bitmapInfo,
                                               const OptionList* options, uint32_t reserved);
/* Rows go from the top of the image down, each block bottom-up (its top row at
   the highest address). With the option "ALPHA_ROWS" switched on (a flag, or
   the text "ON"), every block of rows is followed by a call that hands over as
   many rows of alpha: one byte a pixel, 0 transparent to 255 opaque, straight,
   in the same order, `rowStride` at least the width; the page's image then has
   a soft mask. A block of alpha rows of another count is refused (result 0).
   The export is refused with code 5 before the target is opened when the image
   has more than 64 Mi pixels or its data is handed over already coded. */
VRXDL_EXPORT int32_t VRXDL_CALL VRXDLwrite_block(void* session, int32_t rowCount, int32_t rowStride,
                                                 uint8_t* rows, ProgressRecord* progress);
VRXDL_EXPORT int32_t VRXDL_CALL VRXDLend_write(void* session, ExportResult* result);

/* Types of the entry points, for hosts that look them up with dlsym or
   GetProcAddress. */
typedef const char*(VRXDL_CALL* VRXDLget_ext_fn)(PluginInfo*);
typedef const char*(VRXDL_CALL* VRXDLget_ver_fn)(void);
typedef void*(VRXDL_CALL* VRXDLbegin_write_fn)(const char*, const HostIo*, const char*, BITMAPINFO*,
                                               const OptionList*, uint32_t);
typedef int32_t(VRXDL_CALL* VRXDLwrite_block_fn)(void*, int32_t, int32_t, uint8_t*,
                                                 ProgressRecord*);
typedef int32_t(VRXDL_CALL* VRXDLend_write_fn)(void*, ExportResult*);

#ifdef __cplusplus
}
#endif

/* The record layouts that a 32-bit host relies on. */
#if defined(__cplusplus)
#define VRXDL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VRXDL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
VRXDL_STATIC_ASSERT(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
VRXDL_STATIC_ASSERT(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");
VRXDL_STATIC_ASSERT(offsetof(BITMAPINFO, bmiColors) == 40, "colour table follows the header");
VRXDL_STATIC_ASSERT(offsetof(ExportResult, fileLength) == 12, "fileLength at byte 12");
#if UINTPTR_MAX == 0xFFFFFFFFu
VRXDL_STATIC_ASSERT(sizeof(PluginInfo) == 8, "PluginInfo is 8 bytes");
VRXDL_STATIC_ASSERT(offsetof(PluginInfo, errorCallback) == 4, "errorCallback at 4");
VRXDL_STATIC_ASSERT(sizeof(OptionValue) == 12, "OptionValue is 12 bytes");
VRXDL_STATIC_ASSERT(offsetof(OptionValue, data) == 8, "OptionValue data at 8");
VRXDL_STATIC_ASSERT(sizeof(HostIo) == 20, "HostIo is five pointers");
VRXDL_STATIC_ASSERT(sizeof(ProgressRecord) == 32, "ProgressRecord is 32 bytes");
VRXDL_STATIC_ASSERT(offsetof(ProgressRecord, userData) == 24, "userData at 24");
VRXDL_STATIC_ASSERT(offsetof(ProgressRecord, progressCallback) == 28, "progressCallback at 28");
VRXDL_STATIC_ASSERT(sizeof(DataReader) == 12, "DataReader is 12 bytes");
VRXDL_STATIC_ASSERT(offsetof(DataReader, read) == 4, "DataReader read at 4");
VRXDL_STATIC_ASSERT(offsetof(DataReader, context) == 8, "DataReader context at 8");
#endif

#endif /* VRXDL_H */
