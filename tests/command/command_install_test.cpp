// The command as it reaches its users: installed under a prefix of their own,
// described by its manual page and bash completion, and run as the README shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_runs.h"
#include "image_files.h"
#include "test_support.h"

namespace {

using command_runs::contains;
using command_runs::lines_of;
using command_runs::page_count;
using command_runs::qpdf_check;
using testing_support::CommandResult;
using testing_support::file_exists;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

// The long options that --help lists, from the first word of its option lines.
std::vector<std::string> help_options() {
    const CommandResult help = command_runs::vr8pdf("--help");
    std::vector<std::string> options;
    // Two shapes of line count: one that starts with the long option, and one that starts with a
    // short option and a comma, where "-o, --output" would split into "-o," and "--output" and
    // give the second word. The size test comes before the indexing, so an empty line, which
    // leaves both words empty, is passed over.
    for (const std::string& line : lines_of(help.output)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first.rfind("--", 0) == 0)
            options.push_back(first);
        else if (first.size() == 3 && first[0] == '-' && first[2] == ',' &&
                 second.rfind("--", 0) == 0)
            options.push_back(second);
    }
    return options;
}

TEST(InstalledCommand, RunsUnderAnyPrefixWithItsPlugInManualAndCompletion) {
    const TempDir prefix;
    // The --prefix option overrides the prefix the build was configured with, so the whole
    // installation lands in the temporary folder. It copies from the build folder, which must
    // therefore be built already.
    const CommandResult install =
        run_command(quoted(command_runs::cmake_program()) + " --install " +
                    quoted(command_runs::build_folder()) + " --prefix " + quoted(prefix.path()));
    ASSERT_EQ(install.status, 0) << install.output;
    for (const char* installed :
         {"bin/vr8pdf", "lib/vr8pdf/VR8PDF.del", "include/vrxdl.h", "share/man/man1/vr8pdf.1",
          "share/bash-completion/completions/vr8pdf"})
        EXPECT_TRUE(file_exists(prefix.file(installed))) << installed;
    EXPECT_FALSE(file_exists(prefix.file("bin/VR8PDF.del")));

    // Without VR8PDF_PLUGIN the command finds its plug-in from its own place.
    const std::string command = quoted(prefix.file("bin/vr8pdf"));
    CommandResult run = run_command("env -u VR8PDF_PLUGIN " + command + " --version");
    ASSERT_EQ(run.status, 0) << run.output;
    // The path is compared as text, with its "bin/.." left in: the command must print it as joined
    // from its own folder, not in a shortened form.
    EXPECT_TRUE(contains(run.output,
                         "VR8PDF.del 1.00 (" + prefix.file("bin/../lib/vr8pdf/VR8PDF.del") + ")"))
        << run.output;
    command_runs::write_ppm(prefix.file("a.ppm"), 30, 20);
    // Printing the version shows that the plug-in loads; this run shows that the installed pair
    // can also write a document.
    run = run_command("env -u VR8PDF_PLUGIN " + command + " -o " + quoted(prefix.file("a.pdf")) +
                      " " + quoted(prefix.file("a.ppm")));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(page_count(prefix.file("a.pdf")), 1);
    // And a plug-in that is not there is one clear line.
    std::filesystem::remove(prefix.file("lib/vr8pdf/VR8PDF.del"));
    // This case comes last because removing the plug-in spoils the installation for every other
    // run.
    run = run_command("env -u VR8PDF_PLUGIN " + command + " --version");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.output,
                         "cannot load the plug-in " + prefix.file("bin/../lib/vr8pdf/VR8PDF.del")))
        << run.output;
}

TEST(InstalledCommand, TheManualAndTheCompletionKnowEveryOption) {
    const std::string manual = read_file(command_runs::source_folder() + "/cli/vr8pdf.1");
    const std::string completion =
        read_file(command_runs::source_folder() + "/cli/vr8pdf.bash-completion");
    const std::vector<std::string> options = help_options();
    // If the parsing of --help stopped matching, the loop below would have nothing to check and
    // would pass; this floor makes that a failure.
    EXPECT_GT(options.size(), 30u);
    for (const std::string& option : options) {
        // In the manual's roff, every minus is escaped.
        std::string roff;
        // For example, "--png-filter" is looked for as "\-\-png\-filter".
        for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_TRUE(contains(manual, roff)) << option << " is not in the manual";
        // A space, a quote or a line end is required on both sides, so an option is not taken as
        // present merely because a longer one begins with the same letters.
        EXPECT_TRUE(std::regex_search(completion, std::regex("[ '\\n]" + option + "[ '\\n]")))
            << option << " is not in the completion";
    }
    // With -n bash parses the script without running it, so this finds syntax errors only.
    EXPECT_EQ(run_command("bash -n " +
                          quoted(command_runs::source_folder() + "/cli/vr8pdf.bash-completion"))
                  .status,
              0);
    // The check is left out where groff is not installed. Since -z suppresses the formatted pages,
    // whatever output remains is a complaint, and it is tested apart from the status because a
    // warning alone need not change that.
    if (testing_support::have_program("groff")) {
        const CommandResult lint = run_command(
            "groff -man -ww -z " + quoted(command_runs::source_folder() + "/cli/vr8pdf.1"));
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.output, "") << "groff warns about the manual";
    }
}

// ---- The README's examples ----------------------------------------------------------

// The commands of the example block of the README's section on the command: its
// indented lines, without comments, with continued lines joined.
std::vector<std::string> readme_examples() {
    const std::string readme = read_file(command_runs::source_folder() + "/README.md");
    // The searches are chained without checks in between: find() starting from npos gives npos
    // again, so a missing heading carries through to the test before substr(). If no later heading
    // follows, the count passed to substr() is cut at the end of the text.
    const size_t section = readme.find("## The `vr8pdf` command");
    const size_t examples = readme.find("Examples (", section);
    const size_t end = readme.find("\n## ", examples);
    std::vector<std::string> commands;
    if (section == std::string::npos || examples == std::string::npos) return commands;
    std::istringstream lines(readme.substr(examples, end - examples));
    std::string pending;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) != 0) continue;
        line = line.substr(4);
        // Blank and comment lines are dropped only between commands; once a continued line is
        // pending, the next indented line belongs to it whatever it holds.
        if (pending.empty() && (line.empty() || line[0] == '#')) continue;
        if (!line.empty() && line.back() == '\\') {
            // The backslash goes but the space before it stays, so "-o a.pdf \" followed by
            // "b.png" becomes "-o a.pdf b.png".
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        commands.push_back(pending + line);
        pending.clear();
    }
    return commands;
}

// The inputs the examples name, made by their extension.
void make_inputs(const std::vector<std::string>& commands, const TempDir& dir) {
    // PDF names are not matched, so outputs are not made in advance. A wildcard such as
    // "page*.png" gives no name either, because the star is outside the allowed characters; the
    // files it should find must be named elsewhere in the examples.
    const std::regex input("[A-Za-z0-9_-]+\\.(jpg|tif|png|ppm|txt)\\b");
    std::set<std::string> names;
    for (const std::string& command : commands)
        for (std::sregex_iterator at(command.begin(), command.end(), input), none; at != none; ++at)
            names.insert(at->str());
    for (const std::string& name : names) {
        const std::string path = dir.file(name);
        const std::string extension = name.substr(name.rfind('.') + 1);
        std::string error;
        if (extension == "txt") {
            write_file(path, "the owner's secret\n");
        } else if (extension == "ppm") {
            command_runs::write_ppm(path, 64, 48);
        } else if (extension == "jpg") {
            image_files::JpegFile jpeg;
            jpeg.width = 64;
            jpeg.height = 48;
            jpeg.components = 3;
            jpeg.space = JCS_RGB;
            jpeg.quality = 85;
            // Samples go in row by row, red first: the shift is 16, 8 and 0 for c = 0, 1 and 2,
            // and the cast keeps the low byte.
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x)
                    for (int c = 0; c < 3; ++c)
                        jpeg.pixels.push_back(
                            static_cast<uint8_t>(command_runs::color_at(x, y) >> (16 - 8 * c)));
            // A failed ASSERT returns from this function only, which is why the caller asks for
            // HasFatalFailure() afterwards.
            ASSERT_TRUE(image_files::write_jpeg_file(path, jpeg, error)) << error;
        } else if (extension == "tif") {
            image_files::TiffPage page =
                image_files::tiff_page(64, 48, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
            // One strip holds the whole picture, as its 48 rows equal the height.
            page.rowsPerStrip = 48;
            // A checkerboard of 4 by 4 pixel squares: x = 5, y = 0 gives 1, which is black under
            // MINISWHITE, and x = 5, y = 4 gives 2 % 2 = 0, white.
            page.rows = image_files::packed_rows(64, 48, 1, 1, [](int x, int y, int) {
                return static_cast<uint32_t>((x / 4 + y / 4) % 2);
            });
            ASSERT_TRUE(image_files::write_tiff_file(path, {page}, error)) << error;
        } else {
            image_files::PngFile png;
            png.width = 64;
            png.height = 48;
            png.colorType = PNG_COLOR_TYPE_RGB;
            png.rows = image_files::packed_rows(64, 48, 3, 8, [](int x, int y, int c) {
                return (command_runs::color_at(x, y) >> (16 - 8 * c)) & 0xFF;
            });
            ASSERT_TRUE(image_files::write_png_file(path, png, error)) << error;
        }
    }
}

TEST(Readme, ExamplesRunAsWritten) {
    const std::vector<std::string> commands = readme_examples();
    ASSERT_GE(commands.size(), 5u) << "the README's examples were not found";
    const TempDir dir;
    make_inputs(commands, dir);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The build folder comes first in PATH, so a bare "vr8pdf" in an example runs the program
    // under test. The password holds spaces and an apostrophe and needs the quoting. All examples
    // share one folder and run in order, so a later one can use what an earlier one wrote.
    const std::string setting = "cd " + quoted(dir.path()) +
                                " && PATH=" + quoted(command_runs::build_folder()) +
                                ":\"$PATH\" READER_PASSWORD=" + quoted("the reader's secret") +
                                " && export READER_PASSWORD && ";
    std::set<std::string> outputs;
    const std::regex output("(-o|>) *([A-Za-z0-9_.-]+\\.pdf)");
    for (const std::string& command : commands) {
        // The braces make the redirection cover the whole example, so a command that reads
        // standard input meets its end instead of waiting. An example must not end in a shell
        // comment, which would swallow the closing brace.
        const CommandResult run = run_command(setting + "{ " + command + "; } </dev/null");
        EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
        for (std::sregex_iterator at(command.begin(), command.end(), output), none; at != none;
             ++at)
            outputs.insert((*at)[2].str());
    }
    // The documents are checked after the last command, in their final state, and once each
    // however many examples write to them. One that does not pass without a password is tried with
    // the reader's.
    for (const std::string& pdf : outputs) {
        EXPECT_TRUE(qpdf_check(dir.file(pdf)) || qpdf_check(dir.file(pdf), "the reader's secret"))
            << pdf;
    }
    EXPECT_EQ(page_count(dir.file("contract.pdf"), "the reader's secret"), 3);
    // page_count() gives -1 for a document it cannot open, so this proves that the password is
    // really required.
    EXPECT_EQ(page_count(dir.file("contract.pdf")), -1) << "opens without the user password";
    EXPECT_EQ(page_count(dir.file("letter.pdf")), 1);
    // The output pattern allows no slash, so a file inside a folder is not collected above and is
    // checked by name here.
    EXPECT_TRUE(file_exists(dir.file("pdfs/page3.pdf")));
}

}  // namespace
