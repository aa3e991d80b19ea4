// The soft mask of a page: the host's alpha, coded as a gray image of its own
// that the page's image names as its /SMask.
//
// A host asks for it with the on-switch "ALPHA_ROWS": every block of rows it
// sends is then followed by a block of as many alpha rows, one byte per pixel
// (0 transparent, 255 opaque), in the same bottom-up order, its top row at the
// highest address. The colour rows are coded as without the option; the alpha
// rows are Flate-coded into memory as they come, and the mask object is written
// right behind the image stream once that is complete. When every alpha byte
// is 0 or 255, the mask is recoded at the end with one bit per pixel.
//
// What waits in memory is the coded alpha only, bounded by the image's pixel
// count (kMaxMaskPixels): a larger image with the option is refused.
#pragma once

#include <cstdint>

#include "core/session.h"

// The most pixels a masked page may have: their coded alpha, held until the
// image stream is done, stays within about as many bytes.
constexpr uint64_t kMaxMaskPixels = 64ull * 1024 * 1024;

enum class MaskRequest {
    None,      // no alpha rows
    Ready,     // the mask's coder is set up
    Refused,   // alpha rows asked for an image the mask cannot serve
    NoMemory,  // the coder cannot be had
};

// Reads "ALPHA_ROWS" and sets up the coder; before the target is touched.
MaskRequest start_soft_mask(ExportSession& session);

// The object number of the mask of the image whose dictionary is being written.
uint32_t soft_mask_number(const ExportSession& session);

// Takes a block of alpha rows: the block behind a block of `rowCount` rows.
// A VRXDLwrite_block result.
int32_t take_alpha_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                        const uint8_t* rows);

// Ends the mask's data and writes its object, numbered after the page's last
// object. True when the object was written whole.
bool write_soft_mask(ExportSession& session);

// Releases the coder; safe at any point, also twice.
void release_soft_mask(ExportSession& session);
