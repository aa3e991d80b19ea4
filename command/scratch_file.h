// The new file of a document: made in a folder of its own beside the output (or
// in the temporary folder for standard output), renamed over the output only
// once complete and on disk.
#pragma once

#include <sys/stat.h>

#include <string>

#include "command/output_place.h"

namespace command {

// A file that does not exist yet, in a folder of its own beside the output (or
// in the temporary folder for standard output), for the plug-in to write a new
// document into; removed with its folder unless it was renamed into place. A run
// for standard output first removes the temporary folders that killed runs of
// the same user left ("vr8pdf-stdout-PID-XXXXXX", their process gone, unlocked).
//
// The folder is held open from the moment it is made, and the file is reached
// through that descriptor only: another member of a shared folder may rename
// the folder away and put one of the user's own under its name meanwhile, and
// what is written, renamed into place or removed is still this run's. The
// folder's name is removed only while it still leads to the folder this run
// made, and only when empty.
class ScratchFile {
public:
    ScratchFile() = default;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    bool make_beside(const OutputPlace& place, std::string& error);
    bool make_temporary(std::string& error);
    const std::string& file() const { return file_; }

    // Makes the new file durable and renames it over the output, taking over the
    // permissions of `previous` (null: the output did not exist).
    bool commit(const OutputPlace& place, const struct stat* previous, std::string& error);
    // Copies the new file to standard output.
    bool copy_to_standard_output(std::string& error);

private:
    bool hold_folder(const std::string& made, const std::string& fileName, std::string& error);
    void remove_what_was_made();

    std::string folder_, file_, fileName_;
    // The folder this run made, whatever its name becomes; a temporary folder's
    // lock is held on it while it is in use.
    int folderFd_ = -1;
    struct stat folderStatus_ {};
};

}  // namespace command
