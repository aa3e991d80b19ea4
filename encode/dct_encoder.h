// Baseline DCT through libjpeg's 6b interface.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h names FILE without including what declares it

#include <jpeglib.h>

#include "encode/encoder.h"

constexpr uint32_t kJpegBufferSize = 65536;

// libjpeg's destination manager with the two fields the plug-in's routines need.
struct JpegDestination {
    jpeg_destination_mgr manager;
    ExportSession* exportSession;
    JOCTET* outputBuffer;
};

struct DctState {
    jpeg_compress_struct compressor;
    jpeg_error_mgr errorManager;
    // The error routine, which receives only the compressor, finds this jump
    // buffer through the error manager's address: both live in this record.
    std::jmp_buf recoveryPoint;
    JpegDestination destinationManager;
    bool jpegStarted;  // the compressor exists and must be destroyed
    bool jpegFailed;   // a library error aborted the compressor
};

inline DctState& dct_state(ExportSession& session) {
    return encoder_state<DctState>(session);
}
