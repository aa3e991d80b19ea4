/*
 * Decides from the output's name and the settings whether the output may be written, and words the
 * refusal when it may not. The checks go from the outside in: where the name leads, its folder,
 * the kind of file, whether it is also an input, and last whether the settings allow for an
 * existing file. The first one that fails gives the message; an empty string means go ahead.
 */
#include "command/output_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command/output_facts.h"
#include "command/output_file.h"
#include "command/text.h"
#include "command/undo_record.h"

namespace command {

// Files are compared by device and inode, so a hard link, a symbolic link or another spelling of
// the output's name is found too. The result points into `inputs` and lasts no longer than that
// vector.
const std::string* input_that_is(const struct stat& output,
                                 const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        struct stat status {};
        const int found = input == kStandardStream ? ::fstat(STDIN_FILENO, &status)
                                                   : ::stat(input.c_str(), &status);
        if (found == 0 && status.st_dev == output.st_dev && status.st_ino == output.st_ino)
            return &input;
    }
    return nullptr;
}

std::string check_output_rule(const std::string& output, const Settings& settings) {
    if (output == kStandardStream) return "";
    std::string folderMessage =
        output +
        " is a folder: -o takes the name of the PDF file (--each DIR writes a file per "
        "input into a folder)";
    OutputPlace place;
    std::string error;
    // The error is told apart by its text, which must stay the same as the one resolve_output
    // gives.
    if (!resolve_output(output, place, error))
        return error == "is a folder" ? folderMessage : output + ": " + error;
    // vr8pdf makes files, not folders: a missing one is named before anything else.
    const std::string folderMissing = folder_obstacle(place);
    if (!folderMissing.empty())
        return output + ": " + folderMissing +
               (place.path != output ? " (where the symbolic link leads)" : "");
    struct stat status {};
    if (::lstat(place.path.c_str(), &status) != 0) return "";
    const std::string kind = special_file_kind(status.st_mode);
    if (S_ISDIR(status.st_mode)) return folderMessage;
    if (S_ISFIFO(status.st_mode))
        return output + " is " + kind +
               ": vr8pdf writes regular files only (-o - writes the PDF "
               "to standard output)";
    if (!kind.empty()) return output + " is " + kind + ": vr8pdf writes regular files only";
    // Stands before the --append and --replace test, so neither option lets an input be
    // overwritten.
    if (const std::string* input = input_that_is(status, settings.inputs))
        return output + " is also an input" +
               (*input != output ? " (" + input_label(*input) + ")" : "") +
               ": vr8pdf does not write over a picture it reads";
    if (status.st_size == 0 || settings.append || settings.replace) return "";
    // A killed update is rolled back under the lock before --skip-existing looks.
    if (settings.skipExisting && undo_record_beside(place)) return "";

    OutputFacts facts;
    // The file may have changed since lstat: O_NONBLOCK keeps a FIFO put there from blocking the
    // open, O_NOFOLLOW refuses a link.
    const int fd = ::open(place.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
        facts = read_output_facts(fd);
        ::close(fd);
    } else {
        facts.kind = OutputKind::Unreadable;
        facts.detail = std::strerror(errno);
    }
    // With --skip-existing only a file of kind Ours passes; another file is still refused.
    if (settings.skipExisting && facts.kind == OutputKind::Ours) return "";
    return output + " exists (" + describe_output(facts) +
           "): give --append to add pages to it, or --replace to overwrite it";
}

}  // namespace command
