/*
 * Names an open output by its descriptor, and takes and applies the mark that undoes a failed
 * page. mark_output has to run before the page is written. restore_output later compares the file
 * now under the path with that mark, then removes a file that did not exist before, cuts a longer
 * one back, or leaves it alone and says why.
 */
#include "command/update_journal.h"

namespace command {

std::string locked_file_name(int fd, const std::string& path) {
    std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    struct stat viaProc {
    }, held{};
    if (::stat(byDescriptor.c_str(), &viaProc) == 0 && ::fstat(fd, &held) == 0 &&
        viaProc.st_dev == held.st_dev && viaProc.st_ino == held.st_ino)
        return byDescriptor;
    return path;
}

OutputMark mark_output(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0)
        return {true, true, status.st_size, status.st_dev, status.st_ino};
    // Only ENOENT proves absence; after any other error the mark stays unknown, and restore_output
    // then touches nothing.
    if (errno == ENOENT) return {true, false, 0, 0, 0};
    return {};
}

Restored restore_output(const std::string& path, const OutputMark& mark) {
    if (!mark.known) return {false, "its earlier state is unknown"};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT && !mark.existed) return {true, "nothing was created"};
        return {false, std::string("cannot be restored: ") + std::strerror(errno)};
    }
    // A new file is never seen under the output's name before it is complete.
    if (!mark.existed) {
        if (::unlink(path.c_str()) != 0)
            return {false,
                    std::string("the partial file cannot be removed: ") + std::strerror(errno)};
        return {true, "nothing was created"};
    }
    if (status.st_dev != mark.device || status.st_ino != mark.inode)
        return {false, "it is no longer the file it was, and was left alone"};
    // The plug-in only ever appends, so an unchanged length is an unchanged file.
    if (!S_ISREG(status.st_mode) || status.st_size == mark.length)
        return {true, "the file is unchanged"};
    // truncate would lengthen a shorter file with zero bytes, so this case has to be refused
    // before the call below.
    if (status.st_size < mark.length)
        return {false, "cannot be restored: it is shorter than before"};
    if (::truncate(path.c_str(), mark.length) != 0)
        return {false, std::string("cannot be cut back: ") + std::strerror(errno)};
    return {true, "the file was cut back to its earlier " + std::to_string(mark.length) + " bytes"};
}

}  // namespace command
