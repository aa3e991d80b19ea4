// The choice of a page's coding and the image XObject's dictionary.
#pragma once

#include "core/session.h"
#include "vr8pdf/codings.h"

// Settles compression, colorType and predictor from the options and the depth,
// and the encoder that will code the rows. Runs before the page is written.
void choose_encoding(ExportSession& session);

// Writes the dictionary up to "stream\r\n" and records streamStart.
bool write_image_dictionary(ExportSession& session);

// A page of 16-bit samples or of ink samples asked for a coding other than
// Flate: no other has that depth (or those four samples), and the page is
// refused rather than coded otherwise.
bool deep_coding_refused(const ExportSession& session);
