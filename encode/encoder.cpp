#include "encode/encoder.h"

#include "encode/parallel_flate.h"
#include "vr8pdf/codings.h"

namespace {

struct EncoderOfCoding {
    uint32_t compression;
    const Encoder* encoder;
};

// libtiff codes CCITT, LZW and PackBits alike: one strip coder for all four.
const EncoderOfCoding kEncoders[] = {
    {kCompressionG3, &kTiffEncoder},  {kCompressionG4, &kTiffEncoder},
    {kCompressionLzw, &kTiffEncoder}, {kCompressionRunLength, &kTiffEncoder},
    {kCompressionDct, &kDctEncoder},  {kCompressionFlate, &kFlateEncoder},
};

}  // namespace

const Encoder& encoder_for(uint32_t compression, const OptionList* options) {
    const Encoder* chosen = &kFlateEncoder;
    for (const EncoderOfCoding& entry : kEncoders)
        if (entry.compression == compression) chosen = entry.encoder;
    if (chosen == &kFlateEncoder && flate_threads(options) > 0) return kParallelFlateEncoder;
    return *chosen;
}
