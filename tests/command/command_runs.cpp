/*
 * Runs the vr8pdf command for the tests and asks other programs about the PDFs it leaves. A
 * foreground run goes through the shell as one command line and returns its captured output; a
 * background run is spawned directly, and its result must later be collected by waiting for it.
 * When the text put in front switches the user, the foreground run swaps the program for a copy in
 * a folder open to everyone, made on first use and shared by later runs. The remaining functions
 * split output into lines, query pdfinfo and qpdf, and write test pictures from a fixed formula or
 * a seed.
 */
#include "command_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "image_files.h"

extern char** environ;

namespace command_runs {

using testing_support::quoted;
using testing_support::run_command;

// The path is a function's static, built on the first call, so another file's global may be
// initialised from such a function whatever order the files start in.
const std::string& command_path() {
    static const std::string path = VR8PDF_COMMAND;
    return path;
}

const std::string& faulty_command_path() {
    static const std::string path = VR8PDF_FAULTY_COMMAND;
    return path;
}

const std::string& build_folder() {
    static const std::string path = VR8PDF_BUILD_DIR;
    return path;
}

const std::string& source_folder() {
    static const std::string path = VR8PDF_SOURCE_DIR;
    return path;
}

const std::string& cmake_program() {
    static const std::string path = VR8PDF_CMAKE;
    return path;
}

namespace {

// The folder of the copies, removed with them when the test program ends.
class FolderForEveryUser {
public:
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards. It makes
    // the folder for its owner alone, hence the change to 0755.
    FolderForEveryUser() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vr8pdf-command-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }
    // The destructor removes the folder, so a second object holding the same path would delete it
    // under the first.
    FolderForEveryUser(const FolderForEveryUser&) = delete;
    FolderForEveryUser& operator=(const FolderForEveryUser&) = delete;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    ~FolderForEveryUser() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy of `file` in the folder, readable and runnable by everyone.
    std::string copy(const std::string& file) {
        // Just the file's own name is kept, which puts the plug-in beside the command. Two
        // programs of one name would overwrite each other here.
        const std::filesystem::path to =
            std::filesystem::path(path_) / std::filesystem::path(file).filename();
        std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, std::filesystem::perms(0755));
        return to.string();
    }

private:
    std::string path_;
};

// A library the command loads from the build folder would not be reachable
// from the copy: none is today, and a test that runs one as another user says so.
void expect_no_library_from_the_build_folder(const std::string& program) {
    // The slash after the build folder's name keeps a sibling such as build-old from matching
    // build.
    const CommandResult libraries = run_command("ldd " + quoted(program) + " 2>&1");
    for (const std::string& line : lines_of(libraries.output))
        if (contains(line, build_folder() + "/"))
            throw std::runtime_error(program + " loads a library of the build folder: " + line);
}

}  // namespace

// The lock covers the search and the copying, so threads asking for one program get one copy.
// References into a std::map stay valid when entries are added, so the result can be kept.
const std::string& copy_for_every_user(const std::string& program) {
    static FolderForEveryUser folder;
    static std::map<std::string, std::string> copies;
    static std::mutex guard;
    const std::lock_guard<std::mutex> lock(guard);
    auto found = copies.find(program);
    if (found != copies.end()) return found->second;
    // The plug-in goes in with the first program. If a check throws, the map is still empty and
    // the next call does this step again.
    if (copies.empty()) {
        const std::string plugin = build_folder() + "/VR8PDF.del";
        expect_no_library_from_the_build_folder(plugin);
        folder.copy(plugin);
    }
    expect_no_library_from_the_build_folder(program);
    return copies.emplace(program, folder.copy(program)).first->second;
}

CommandResult vr8pdf(const std::string& arguments, const std::string& before,
                     const std::string& input, const std::string& requested) {
    // The user switch is recognised by the text "setpriv " in `before`.
    const bool asAnotherUser = before.find("setpriv ") != std::string::npos;
    const std::string& program = asAnotherUser ? copy_for_every_user(requested) : requested;
    // A sanitizer's report must not pass for the command's own failure status.
    const std::string sanitizers =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=86\" "
        "UBSAN_OPTIONS=\"${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=86\" ";
    // `before` precedes the sanitizer variables, so after a pipe such as "cat f |" they belong to
    // the command, not to cat. A segmentation fault comes back as 139 and is turned into -1 below.
    CommandResult result =
        run_command(before + " " + sanitizers + quoted(program) + " " + arguments + " " + input);
    // The shell reports a command that a signal ended as 128 + the signal.
    if (result.status > 128 && result.status < 128 + 65) result.status = -1;
    return result;
}

Started start_vr8pdf(const std::vector<std::string>& arguments, const std::string& outputFile,
                     const std::vector<std::string>& environment, const std::string& program) {
    Started started;
    started.outputFile = outputFile;
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into `words`, which must not grow or be destroyed before the spawn.
    // `variables` and `envp` follow the same rule.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** at = environ; *at != nullptr; ++at) variables.emplace_back(*at);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // Standard output is opened first and then duplicated onto standard error, so both share one
    // file position and neither overwrites the other.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn returns an error number instead of setting errno. A failed start leaves pid -1,
    // for which wait_for returns -2.
    if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
        0)
        started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// Gives -2 when nothing was started or waiting fails, -1 after a signal, otherwise the exit
// status. An interrupted wait is repeated.
int wait_for(const Started& started) {
    if (started.pid <= 0) return -2;
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0) {
        if (errno != EINTR) return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Empty lines are dropped, so the size of the result counts lines that say something.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// A directory iterator has no fixed order; sorting lets callers compare with a plain list.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A failed ASSERT leaves just this function, so a caller outside SetUp has to check for it.
void expect_readers_installed() {
    for (const char* program : {"qpdf", "pdfinfo", "pdfimages"})
        ASSERT_TRUE(testing_support::have_program(program)) << program << " is not installed";
}

// "Pages:" must begin the line; atoi skips the blanks after it, so "Pages:    3" gives 3.
int page_count(const std::string& pdf, const std::string& password) {
    const std::string upw = password.empty() ? "" : " -upw " + quoted(password);
    const CommandResult info = run_command("pdfinfo" + upw + " " + quoted(pdf));
    if (info.status != 0) return -1;
    for (const std::string& line : lines_of(info.output))
        if (line.rfind("Pages:", 0) == 0) return std::atoi(line.substr(6).c_str());
    return -1;
}

std::string pdfinfo(const std::string& pdf) {
    return run_command("pdfinfo " + quoted(pdf)).output;
}

// qpdf ends with 3 for mere warnings, so a PDF that draws a warning does not pass either.
bool qpdf_check(const std::string& pdf, const std::string& password) {
    const std::string option = password.empty() ? "" : " --password=" + quoted(password);
    return run_command("qpdf --check" + option + " " + quoted(pdf) + " >/dev/null").status == 0;
}

// Channels wrap at 256: x = 43 gives red 258 & 0xFF = 2.
uint32_t color_at(int x, int y) {
    return static_cast<uint32_t>((x * 6 & 0xFF) << 16 | (y * 10 & 0xFF) << 8 |
                                 ((x + y) * 4 & 0xFF));
}

void write_ppm(const std::string& path, int width, int height) {
    testing_support::write_file(
        path, image_files::pnm_bytes('6', width, height, 255, [](int x, int y, int c) {
            return (color_at(x, y) >> (16 - 8 * c)) & 0xFF;
        }));
}

// The standard fixes the numbers of mt19937, so one seed and size give the same file on every run.
void write_noise_ppm(const std::string& path, int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    testing_support::write_file(
        path, image_files::pnm_bytes('6', width, height, 255,
                                     [&](int, int, int) { return random() & 0xFF; }));
}

}  // namespace command_runs
