// Whether a PDF page can carry JPEG 2000 data unchanged behind /JPXDecode: a
// JP2 file or a bare codestream whose boxes and marker segments hold together
// within `length` bytes, of 8-bit unsigned components without subsampling,
// which OpenJPEG (what poppler, mupdf and Ghostscript decode /JPXDecode with)
// then decodes without a complaint. Nothing is read past `length`; the decoded
// image is bounded (kMaxJpxSamples) before OpenJPEG allocates it.
#pragma once

#include <cstddef>
#include <cstdint>

enum class JpxVerdict {
    Carried,      // data every PDF reader decodes
    Malformed,    // boxes, markers or lengths that do not hold together, or damage
    Unsupported,  // well formed, but of a kind the page does not take
};

struct JpxFrame {
    uint32_t width;
    uint32_t height;
    uint32_t components;  // 1 or 3
    bool jp2;             // a JP2 file, not a bare codestream
    size_t length;  // the bytes the page carries: the file, or the codestream to its end marker
};

// The decoded samples OpenJPEG may hold (as 32-bit integers): 1 GiB of them.
inline constexpr uint64_t kMaxJpxSamples = uint64_t{1} << 28;
// A picture of more samples than its data could plausibly hold is a bomb's
// shape (a few hundred bytes declaring hundreds of millions of samples, which
// OpenJPEG would allocate 4 bytes each for): refused before any decoding, as the
// image readers bound a picture by its file's size.
inline constexpr uint64_t kJpxSamplesBeyondData = uint64_t{1} << 22;
inline constexpr uint64_t kJpxSamplesPerDataByte = 2000;
constexpr uint64_t jpx_sample_limit(uint64_t length) {
    const uint64_t byData = kJpxSamplesBeyondData + kJpxSamplesPerDataByte * length;
    return byData < kMaxJpxSamples ? byData : kMaxJpxSamples;
}

// True when the plug-in was built with OpenJPEG (the Windows DLL is not: there
// every JPEG 2000 page is refused).
bool jpx_check_available();

// The structure alone, without decoding: what the bitmap header is checked
// against before anything is allocated.
JpxVerdict read_jpx_structure(const uint8_t* data, size_t length, JpxFrame* frame);

// The structure, then OpenJPEG's decoding of every tile.
JpxVerdict check_jpx(const uint8_t* data, size_t length, JpxFrame* frame);
