// Runs of the vr8pdf command as a user makes them, and what the files they write
// hold as the readers see it: shared by the command's test programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace command_runs {

using testing_support::CommandResult;

// The built command, its fault-injecting twin, the build and source folders,
// and the cmake that configured them.
const std::string& command_path();
const std::string& faulty_command_path();
const std::string& build_folder();
const std::string& source_folder();
const std::string& cmake_program();

// A copy of `program` (the command or its twin) with the plug-in beside it, in a
// folder under the temporary folder that every user may enter: the build folder
// may lie in a folder only its owner can enter (a home folder), and a test that
// runs the command as another user runs this copy. Made once, removed at exit.
const std::string& copy_for_every_user(const std::string& program);

// Runs the command with `arguments` (already quoted where needed). `before` goes
// in front (variables, a pipe), standard input is empty unless `input` says else.
// A run that a signal ended has the status -1 (the shell's 129 to 192 included).
CommandResult vr8pdf(const std::string& arguments, const std::string& before = "",
                     const std::string& input = "</dev/null",
                     const std::string& program = command_path());

// A run of the command in the background: its process id and the files its
// standard output and error go to.
struct Started {
    pid_t pid = -1;
    std::string outputFile;
};
// `environment` entries NAME=VALUE are added to the test's own environment.
Started start_vr8pdf(const std::vector<std::string>& arguments, const std::string& outputFile,
                     const std::vector<std::string>& environment = {},
                     const std::string& program = command_path());
// Waits for it: its exit status, or -1 when a signal ended it.
int wait_for(const Started& started);

bool contains(const std::string& text, const std::string& part);
std::vector<std::string> lines_of(const std::string& text);
std::vector<std::string> folder_entries(const std::string& folder);

// The readers the tests use are installed (scripts/install-deps.sh); a missing
// one fails the test.
void expect_readers_installed();

// -1 when pdfinfo cannot open the file.
int page_count(const std::string& pdf, const std::string& password = "");
std::string pdfinfo(const std::string& pdf);
bool qpdf_check(const std::string& pdf, const std::string& password = "");

// A smooth colour gradient that JPEG keeps close; 0xRRGGBB.
uint32_t color_at(int x, int y);
// A binary PPM of that gradient.
void write_ppm(const std::string& path, int width, int height);
// A PPM of noise, which Flate cannot make smaller: a page of many writes.
void write_noise_ppm(const std::string& path, int width, int height, uint32_t seed);

}  // namespace command_runs
