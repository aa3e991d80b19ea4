// The encoders behind the image stream, one record of operations per coding.
// The coding is chosen before the page is written (choose_encoding); from then
// on the entry points and the row pipeline drive the chosen record and never ask
// which coding it is. Each encoder keeps its state in the session's encoder
// slot, as a record of its own that only its file and its tests know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "core/session.h"

enum class EncoderEnd {
    Complete,    // the image data is complete
    Incomplete,  // the data lacks bytes; the file is still ended
    Failed,      // the coder itself failed; the file is still ended
};

struct Encoder {
    // Starts coding right after the image dictionary. False when the coder
    // cannot be had, which ends the export; a coder that starts but fails later
    // says so through rows and finish instead.
    bool (*start)(ExportSession& session, const char* openName);
    // Codes `count` rows of `stride` bytes, the image's top row at the highest
    // address. A VRXDLwrite_block result.
    int32_t (*rows)(ExportSession& session, int32_t count, int32_t stride, const uint8_t* top,
                    ProgressRecord* progress);
    // Ends the image data; rows the host never sent are completed where the
    // coding allows it (rows_to_fill_in), none after a refused block.
    EncoderEnd (*finish)(ExportSession& session);
    // Releases everything the encoder holds; safe at any point, also twice.
    void (*release)(ExportSession& session);
};

extern const Encoder kFlateEncoder;
extern const Encoder kParallelFlateEncoder;  // Flate on threads, when the host asks
extern const Encoder kDctEncoder;
extern const Encoder kTiffEncoder;

// The encoder of a coding (vr8pdf/codings.h): Flate (on threads when the
// options ask for them), DCT, or the TIFF coder for CCITT, LZW and RunLength.
const Encoder& encoder_for(uint32_t compression, const OptionList* options);

// An encoder's own record inside the session's zero-filled slot: zero bytes are
// its state before the start.
template <typename State>
State& encoder_state(ExportSession& session) {
    static_assert(sizeof(State) <= kEncoderStateSize, "the encoder state outgrows its slot");
    static_assert(alignof(State) <= kEncoderStateAlignment, "the slot is not aligned for it");
    static_assert(
        std::is_trivially_default_constructible_v<State> && std::is_trivially_destructible_v<State>,
        "the state must begin as zero bytes and end without a destructor");
    return *std::launder(reinterpret_cast<State*>(session.encoder.state));
}
