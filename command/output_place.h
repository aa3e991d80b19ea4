// Where an output really is: the file its name leads to, and that file's folder.
#pragma once

#include <string>

namespace command {

struct OutputPlace {
    std::string shown;   // as the user named it
    std::string path;    // the file written: a symbolic link followed to its target
    std::string folder;  // the folder of `path`
    std::string name;    // the name of `path` in that folder
};

}  // namespace command
