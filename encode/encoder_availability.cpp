#include "encode/encoders.h"
#include "encode/image_dictionary.h"

bool encoder_available(uint32_t compression) { return compression == kCompressionFlate; }
