// The image XObject's dictionary and the choice of its coding.
#pragma once

#include "core/session.h"
#include "encode/coding.h"

// Settles compression, colorType and predictor from the options and the depth.
void choose_encoding(ExportSession& session);

// Writes the dictionary up to "stream\r\n" and records streamStart.
bool write_image_dictionary(ExportSession& session);
