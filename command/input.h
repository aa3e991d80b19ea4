// One input of a document: a file, standard input, or pages from memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readers/image_source.h"

namespace command {

// The pages of an input that does not come from a file: false-like (empty) with
// `error` when there are none.
using OpenPages = std::function<std::vector<std::unique_ptr<reader::ImageSource>>(
    const reader::ReadOptions& options, std::string& error)>;

// One input of a document: the file `path` ("-": standard input), or, when `open`
// is set, the pages it gives (from memory: never carried as coded data, since
// there is no file to map). Named `label` in messages; empty: input_label(path).
struct Input {
    std::string path;
    std::string label;
    OpenPages open;
};

// Inputs that are the files `paths`.
std::vector<Input> file_inputs(const std::vector<std::string>& paths);

}  // namespace command
