// The plug-in's codes and results as the lines of a failed page say them.
#include "command/export_messages.h"

#include <cerrno>
#include <cstring>

#include "vrxdl.h"

namespace command {
namespace {

// The system's reason for a failed open or write, as a user reads it.
std::string system_reason(int error) {
    // Reasons without a wording of their own fall through to the system's text, so a new case is
    // needed only where that text would not do.
    switch (error) {
        case ENOSPC:
            return "no space left on the device";
        case EDQUOT:
            return "the disk quota is used up";
        case EFBIG:
            return "the file would grow beyond the largest size allowed (File too large)";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EROFS:
            return "the file system is read-only";
        default:
            return std::strerror(error);
    }
}

}  // namespace

// Gives the meaning without the number, which block_failure and end_failure add through with_code.
// An `ioError` of 0 means that no system reason is known, and the wording then does without one.
std::string code_meaning(int32_t code, const Target& target, int ioError) {
    switch (code) {
        case VRXDL_ERR_OPEN:
            // When updating, openName is the output itself, so a failed open is a failed append. A
            // system reason outranks the encryption recorded in the facts, which may be null and
            // are tested before use.
            if (target.updating) {
                if (ioError != 0) return "cannot open for appending: " + system_reason(ioError);
                if (target.facts != nullptr && target.facts->encrypted)
                    return "cannot append: it is encrypted with other passwords or permissions "
                           "than "
                           "this run asks for";
                return "cannot append: the plug-in refused the file";
            }
            if (ioError != 0) return "cannot create the file: " + system_reason(ioError);
            return "cannot create or open for writing";
        case VRXDL_ERR_WRITE:
        case VRXDL_ERR_IMAGE_WRITE: {
            // Both codes share the reason and differ only in the opening words: VRXDL_ERR_WRITE
            // with ENOSPC gives "write failed: no space left on the device".
            const char* what = code == VRXDL_ERR_WRITE ? "write failed" : "image data write failed";
            return ioError != 0 ? std::string(what) + ": " + system_reason(ioError) : what;
        }
        case VRXDL_ERR_MEMORY:
            return "out of memory, or the image coder did not start";
        case VRXDL_ERR_DEPTH:
            return "image depth or page geometry not supported by the plug-in";
        default:
            return "unknown failure";
    }
}

std::string with_code(const std::string& meaning, int32_t code) {
    // Only a positive code is shown: "write failed" with code 7 becomes "write failed (plug-in
    // error 7)", while 0 leaves the text unchanged.
    return code > 0 ? meaning + " (plug-in error " + std::to_string(code) + ")" : meaning;
}

int32_t first_code(const std::vector<host::ErrorReport>& reports) {
    // The 0 for an empty list makes block_failure and end_failure explain the call's result
    // instead.
    return reports.empty() ? 0 : reports.front().code;
}

bool output_code(int32_t code) {
    // These are also the codes for which code_meaning uses `ioError`; memory, depth and unknown
    // codes, and 0, give false.
    return code == VRXDL_ERR_OPEN || code == VRXDL_ERR_WRITE || code == VRXDL_ERR_IMAGE_WRITE;
}

std::string block_failure(int32_t code, int32_t blockResult, const Target& target, int ioError) {
    // A reported code outranks the block's result. Without one, `ioError` plays no part here,
    // unlike in end_failure.
    if (code != 0) return with_code(code_meaning(code, target, ioError), code);
    if (blockResult == VRXDL_DCT_FAILED) return "the JPEG coder failed";
    if (blockResult == VRXDL_NO_ROW_BUFFER) return "no memory for a row buffer";
    return "the plug-in refused the rows (result " + std::to_string(blockResult) + ")";
}

std::string end_failure(int32_t endResult, int32_t code, const Target& target, int ioError) {
    if (code != 0) return with_code(code_meaning(code, target, ioError), code);
    if (endResult == VRXDL_DCT_FAILED) return "the JPEG coder failed while finishing";
    // With no code reported, a plain failure at the end is told as a failed write, with the
    // system's reason if there is one.
    if (endResult == VRXDL_FAILED)
        return ioError != 0 ? "write failed: " + system_reason(ioError) : "write failed";
    return "the plug-in could not finish the file (result " + std::to_string(endResult) + ")";
}

std::string describe_page(const std::string& inputLabel, const reader::ImageInfo& info,
                          const PageCoding& coding, const PagePlan& plan) {
    // Carried JPEG 2000 data is named here directly, and `coding.compression` is then not
    // consulted.
    std::string text = inputLabel + " (" + std::to_string(info.header.biWidth) + " x " +
                       std::to_string(info.header.biHeight) + ", " +
                       std::to_string(info.header.biBitCount) + "-bit " + info.format + ", " +
                       (coding.carriesJpx ? "JPEG 2000" : coding_name(coding.compression));
    // Remarks on the coding come before the reader's notes, both inside the parentheses; the
    // plan's own notes follow the page size, added by describe_page_size.
    for (const std::string& remark : coding.remarks) text += ", " + remark;
    for (const std::string& note : info.notes) text += ", " + note;
    return text + ") on a page of " + describe_page_size(plan);
}

}  // namespace command
