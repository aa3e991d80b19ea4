// The JPEG 2000 reader: a JP2 file or a bare codestream, the open file positioned
// at its start, recognised by the dispatcher from its first bytes and decoded
// whole by OpenJPEG.
#pragma once

#include <string>

#include "readers/image_source.h"
#include "readers/reader_support.h"

namespace reader {

Pages open_jpx(FilePtr file, const ReadOptions& options, std::string& error);

}  // namespace reader
