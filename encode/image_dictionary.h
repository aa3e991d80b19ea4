// The image XObject's dictionary and the choice of its coding.
#pragma once

#include "core/session.h"

enum : uint32_t {
    kCompressionG3 = 1,
    kCompressionG4 = 2,
    kCompressionLzw = 4,
    kCompressionRunLength = 8,
    kCompressionDct = 16,
    kCompressionFlate = 32
};

// Settles compression, colorType and predictor from the options and the depth.
void choose_encoding(ExportSession& session);

// Writes the dictionary up to "stream\r\n" and records streamStart.
bool write_image_dictionary(ExportSession& session);
