// The GIF reader: the open file, positioned at its start, recognised by the
// dispatcher from its first bytes.
#pragma once

#include <string>

#include "readers/image_source.h"
#include "readers/reader_support.h"

namespace reader {

Pages open_gif(FilePtr file, const ReadOptions& options, std::string& error);

}  // namespace reader
