// The format readers, one file each. Each takes the open file, positioned at its
// start, recognised by the dispatcher from its first bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readers/image_source.h"
#include "readers/reader_support.h"

namespace reader {

using Pages = std::vector<std::unique_ptr<ImageSource>>;

Pages open_bmp(FilePtr file, const ReadOptions& options, std::string& error);
Pages open_png(FilePtr file, const ReadOptions& options, std::string& error);
Pages open_jpeg(FilePtr file, const ReadOptions& options, std::string& error);
Pages open_tiff(FilePtr file, const ReadOptions& options, std::string& error);
Pages open_pnm(FilePtr file, const ReadOptions& options, std::string& error);

}  // namespace reader
