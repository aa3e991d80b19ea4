// The command's pieces driven as a library, the way a front other than the vr8pdf
// program drives them: pages from memory written into a document, a record of
// every page written or failed, the lines sent to a sink instead of the standard
// streams, and an interruption asked for by the front. What the library writes
// and says must be what the command writes and prints for the same pixels.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command/console.h"
#include "command/cores.h"
#include "command/export.h"
#include "command/help_text.h"
#include "command/option_table.h"
#include "command/page_rows.h"
#include "command/passwords.h"
#include "command/settings.h"
#include "command_runs.h"
#include "host/host.h"
#include "readers/image_source.h"
#include "readers/reader_support.h"
#include "test_support.h"
#include "vr8pdf/codings.h"

namespace {

using command_runs::color_at;
using command_runs::lines_of;
using command_runs::page_count;
using command_runs::qpdf_check;
using command_runs::vr8pdf;
using testing_support::CommandResult;
using testing_support::file_exists;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::TempDir;

// The gradient of command_runs::write_ppm, as the PNM reader gives it, failing
// with `failure` once `goodRows` rows were read.
class GradientSource : public reader::ImageSource {
public:
    GradientSource(uint32_t width, uint32_t height, uint32_t goodRows = UINT32_MAX,
                   std::string failure = "")
        : ImageSource(reader::make_image_info("PNM", width, height, 24, {}, 0, 0)),
          goodRows_(goodRows),
          failure_(std::move(failure)) {}

private:
    bool read_next(uint8_t* destination, uint32_t rowCount, std::ptrdiff_t rowStride,
                   std::string& error) override {
        for (uint32_t i = 0; i < rowCount; ++i) {
            const uint32_t y = next_row() + i;
            if (y >= goodRows_) {
                error = failure_;
                return false;
            }
            uint8_t* row = destination + static_cast<std::ptrdiff_t>(i) * rowStride;
            for (int32_t x = 0; x < info().header.biWidth; ++x) {
                const uint32_t rgb = color_at(x, static_cast<int>(y));
                row[3 * x] = static_cast<uint8_t>(rgb);
                row[3 * x + 1] = static_cast<uint8_t>(rgb >> 8);
                row[3 * x + 2] = static_cast<uint8_t>(rgb >> 16);
            }
        }
        return true;
    }

    uint32_t goodRows_;
    std::string failure_;
};

command::Input memory_input(const std::string& label, uint32_t width, uint32_t height,
                            uint32_t goodRows = UINT32_MAX, const std::string& failure = "") {
    command::Input input;
    input.label = label;
    input.open = [=](const reader::ReadOptions&, std::string&) {
        std::vector<std::unique_ptr<reader::ImageSource>> pages;
        pages.push_back(std::make_unique<GradientSource>(width, height, goodRows, failure));
        return pages;
    };
    return input;
}

// A sink's line as the command prints it.
struct Line {
    command::LineKind kind;
    std::string text;
};

std::vector<std::string> as_printed(const std::vector<Line>& lines) {
    std::vector<std::string> printed;
    for (const Line& line : lines)
        printed.push_back(line.kind == command::LineKind::Info ? line.text
                                                               : "vr8pdf: " + line.text);
    return printed;
}

// The file identifier differs from run to run; every other byte must not.
std::string without_identifier(std::string pdf) {
    const size_t id = pdf.rfind("/ID [");
    const size_t end = id == std::string::npos ? id : pdf.find(']', id);
    if (end != std::string::npos) pdf.replace(id, end - id, "/ID");
    return pdf;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_runs::expect_readers_installed();
        plugin_ = std::make_unique<host::Plugin>(command_runs::build_folder() + "/VR8PDF.del");
        ASSERT_TRUE(plugin_->loaded()) << plugin_->error();
        PluginInfo info{0, host::record_error};
        plugin_->get_ext(&info);
    }

    // The settings that the command's words give, through the command's parser.
    command::Settings settings_from(const std::vector<std::string>& words) {
        command::Settings settings;
        std::string error;
        EXPECT_TRUE(command::parse_arguments(words, settings, error)) << error;
        settings.flateThreads = command::flate_thread_count(settings);
        return settings;
    }

    // Writes `inputs` as a run with `settings` would, its lines and page records kept.
    command::DocumentResult write(const command::Settings& settings, const std::string& output,
                                  const std::vector<command::Input>& inputs,
                                  std::function<bool()> interruptCheck = nullptr) {
        command::Console console(settings.quiet,
                                 [this](command::LineKind kind, const std::string& text) {
                                     lines_.push_back({kind, text});
                                 });
        command::ExportContext context{
            plugin_.get(),
            &passwords_,
            &settings,
            &console,
            true,
            [this](const command::PageRecord& record) { records_.push_back(record); },
            std::move(interruptCheck)};
        return command::write_document(context, output, inputs);
    }

    std::string file(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
    std::unique_ptr<host::Plugin> plugin_;
    command::Passwords passwords_;
    std::vector<Line> lines_;
    std::vector<command::PageRecord> records_;
};

// Pages from memory become the document that the command makes of a file of the
// same pixels, with the lines it prints.
TEST_F(LibraryTest, PagesFromMemoryAreWrittenAsTheCommandWritesTheSameFile) {
    const std::string picture = file("picture.ppm");
    command_runs::write_ppm(picture, 37, 23);
    const std::string pdf = file("doc.pdf");
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"lossless", {}},
        {"on paper, as JPEG", {"--page-size", "A5", "--margin", "10mm", "--quality", "80"}},
        {"row filters", {"--png-filter", "--zip-level", "max"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = c.options;
        words.insert(words.end(), {"-o", pdf, picture});
        const command::Settings settings = settings_from(words);
        lines_.clear();
        records_.clear();
        std::filesystem::remove(pdf);
        ASSERT_EQ(write(settings, pdf, {memory_input(picture, 37, 23)}),
                  command::DocumentResult::Written);
        const std::string fromMemory = read_file(pdf);
        const std::vector<std::string> said = as_printed(lines_);

        std::filesystem::remove(pdf);
        std::string arguments;
        for (const std::string& word : words) arguments += quoted(word) + " ";
        const CommandResult run = vr8pdf(arguments);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(without_identifier(fromMemory), without_identifier(read_file(pdf)));
        EXPECT_EQ(said, lines_of(run.output));
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_TRUE(records_[0].written);
        EXPECT_FALSE(records_[0].carried) << "pages from memory have no coded data to carry";
        EXPECT_EQ(records_[0].message, lines_.at(0).text);
        EXPECT_TRUE(qpdf_check(pdf));
    }
}

// A program that took its user's locale (as GUI programs do) may write numbers
// with a decimal comma: a German locale, built here so that the test does not
// depend on the machine's, is the process's own while it lives.
class DecimalCommaLocale {
public:
    explicit DecimalCommaLocale(const TempDir& dir) {
        const CommandResult made = testing_support::run_command("localedef -i de_DE -f UTF-8 " +
                                                                quoted(dir.file("de_DE.UTF-8")));
        // localedef says 1 for warnings about the source, with the locale made.
        if (made.status != 0 && made.status != 1) error_ = made.output;
        const char* previous = std::setlocale(LC_ALL, nullptr);
        previous_ = previous != nullptr ? previous : "C";
        ::setenv("LOCPATH", dir.file("").c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
            error_ += "the locale de_DE.UTF-8 cannot be set";
        else if (std::string(std::localeconv()->decimal_point) != ",")
            error_ += "de_DE.UTF-8 writes no decimal comma";
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        ::unsetenv("LOCPATH");
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
    const std::string& error() const { return error_; }

private:
    std::string previous_;
    std::string error_;
};

// Page options are numbers that the plug-in reads: written with a decimal
// point, and the added line's sizes too, whatever the locale says.
TEST_F(LibraryTest, PagesUnderADecimalCommaLocaleAreTheCommandsPages) {
    const std::string picture = file("picture.ppm");
    command_runs::write_ppm(picture, 37, 23);
    const std::string pdf = file("doc.pdf");
    const std::vector<std::string> words{"--page-size", "A5", "--margin", "10.5mm:0.25in",
                                         "-o",          pdf,  picture};
    const command::Settings settings = settings_from(words);
    {
        TempDir localeDir;
        const DecimalCommaLocale locale(localeDir);
        ASSERT_EQ(locale.error(), "");
        ASSERT_EQ(write(settings, pdf, {memory_input(picture, 37, 23)}),
                  command::DocumentResult::Written)
            << (lines_.empty() ? "" : lines_.back().text);
    }
    const std::string fromMemory = read_file(pdf);
    const std::vector<std::string> said = as_printed(lines_);
    std::filesystem::remove(pdf);
    std::string arguments;
    for (const std::string& word : words) arguments += quoted(word) + " ";
    const CommandResult run = vr8pdf(arguments);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(without_identifier(fromMemory), without_identifier(read_file(pdf)));
    EXPECT_EQ(said, lines_of(run.output));
    EXPECT_TRUE(qpdf_check(pdf));
}

// A front started with a standard descriptor closed (a Python process run with
// `<&-`, `>&-` or `2>&-`) whose lines go to them: the document takes none of
// their numbers, so no line lands in it, for an update or a new file.
TEST_F(LibraryTest, AFrontWithClosedStandardDescriptorsPrintsNothingIntoTheDocument) {
    const std::string picture = file("picture.ppm");
    command_runs::write_ppm(picture, 37, 23);
    const std::string pdf = file("doc.pdf");
    for (int closed = STDIN_FILENO; closed <= STDERR_FILENO; ++closed) {
        for (const bool append : {false, true}) {
            SCOPED_TRACE(std::string(append ? "append" : "new file") + ", descriptor " +
                         std::to_string(closed) + " closed");
            if (!append) std::filesystem::remove(pdf);
            std::vector<std::string> words{"-o", pdf, picture};
            if (append) words.insert(words.begin(), "--append");
            const command::Settings settings = settings_from(words);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(closed);
                // Lines printed to standard output and error, as the program prints them.
                command::Console console(false, false);
                const command::ExportContext context{
                    plugin_.get(), &passwords_, &settings, &console, true, nullptr, nullptr};
                const bool written =
                    command::write_document(context, pdf, {memory_input(picture, 37, 23)}) ==
                    command::DocumentResult::Written;
                ::_exit(written ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_TRUE(qpdf_check(pdf));
            EXPECT_EQ(page_count(pdf), append ? 2 : 1);
        }
    }
}

TEST_F(LibraryTest, EveryPageWrittenOrFailedHasItsRecord) {
    const std::string pdf = file("doc.pdf");
    const command::Settings settings =
        settings_from({"--page-size", "A4", "--rotate", "90", "-o", pdf, "x"});
    // Scan 2's rows are wide enough that its first block (64 rows) reaches the
    // plug-in before the scanner stops: the file is cut back, not left unchanged.
    const std::vector<command::Input> inputs{
        memory_input("scan 1", 40, 30),
        memory_input("scan 2", 4000, 300, 100, "the scanner stopped"),
        command::file_inputs({file("missing.ppm")})[0], memory_input("scan 3", 16, 8)};
    EXPECT_EQ(write(settings, pdf, inputs), command::DocumentResult::Failed);

    ASSERT_EQ(records_.size(), 3u) << "a file that cannot be opened has no pages";
    const command::PageRecord& first = records_[0];
    EXPECT_EQ(first.input, "scan 1");
    EXPECT_EQ(first.page, 1u);
    EXPECT_EQ(first.pages, 1u);
    EXPECT_TRUE(first.written);
    EXPECT_EQ(first.width, 40);
    EXPECT_EQ(first.height, 30);
    EXPECT_EQ(first.bitCount, 24);
    EXPECT_EQ(first.format, "PNM");
    EXPECT_EQ(first.coding, "Flate");
    EXPECT_NEAR(first.pageWidth, 595.28, 0.01);
    EXPECT_NEAR(first.pageHeight, 841.89, 0.01);
    EXPECT_EQ(first.rotate, 90);
    EXPECT_EQ(
        first.message.rfind(pdf + ": added scan 1 (40 x 30, 24-bit PNM, Flate) on a page of", 0),
        0u)
        << first.message;

    const command::PageRecord& failed = records_[1];
    EXPECT_EQ(failed.input, "scan 2");
    EXPECT_FALSE(failed.written);
    EXPECT_EQ(failed.height, 300);
    EXPECT_EQ(failed.message.rfind("scan 2: the scanner stopped; not added to " + pdf +
                                       ", the file was cut back to its earlier ",
                                   0),
              0u)
        << failed.message;
    EXPECT_TRUE(records_[2].written);
    EXPECT_EQ(records_[2].input, "scan 3");

    // The sink had each record's line, and the open failure's, in order.
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[0].kind, command::LineKind::Info);
    EXPECT_EQ(lines_[0].text, first.message);
    EXPECT_EQ(lines_[1].kind, command::LineKind::Error);
    EXPECT_EQ(lines_[1].text, failed.message);
    EXPECT_EQ(lines_[2].kind, command::LineKind::Error);
    EXPECT_EQ(lines_[2].text.rfind(file("missing.ppm") + ": ", 0), 0u) << lines_[2].text;
    EXPECT_EQ(lines_[3].text, records_[2].message);
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_TRUE(qpdf_check(pdf));
}

// The front's check is asked between blocks like the signal flag: the page in
// progress is taken back out, and a new document is not created.
TEST_F(LibraryTest, TheFrontsInterruptionStopsTheExportAndLosesNothing) {
    const std::string pdf = file("doc.pdf");
    const command::Settings settings = settings_from({"-o", pdf, "x"});
    int asked = 0;
    // Asked while taking the lock, before the input, then before each block of
    // the 2000-row page.
    const command::DocumentResult result =
        write(settings, pdf, {memory_input("tall", 300, 2000)}, [&asked] { return ++asked > 3; });
    EXPECT_EQ(result, command::DocumentResult::Failed);
    EXPECT_EQ(asked, 4);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_FALSE(records_[0].written);
    EXPECT_EQ(records_[0].message, pdf + ": tall not added: interrupted; nothing was created");
    EXPECT_FALSE(file_exists(pdf));
    EXPECT_EQ(command_runs::folder_entries(dir_.path()), std::vector<std::string>{});
}

// Earlier versions hashed an RC4 file's passwords as their UTF-8 bytes; such a
// file still takes appended pages with the passwords typed as then, and other
// passwords still leave it as it was.
TEST_F(LibraryTest, AnRc4FileOfUtf8PasswordsTakesPagesWithTheSamePasswords) {
    const std::string picture = file("picture.ppm");
    command_runs::write_ppm(picture, 8, 6);
    const std::string pdf = file("earlier.pdf");
    passwords_.owner = passwords_.ownerRc4 = "café";
    passwords_.user = passwords_.userRc4 = "naïve";
    ASSERT_EQ(write(settings_from({"--encrypt", "128", "-o", pdf, picture}), pdf,
                    {memory_input(picture, 8, 6)}),
              command::DocumentResult::Written);
    // qpdf tries other forms of a password unless told not to.
    const std::string exactly = " --suppress-password-recovery --password-mode=bytes --password=";
    const auto opens_as_utf8 = [&](const std::string& password) {
        return testing_support::run_command("qpdf --check" + exactly + quoted(password) + " " +
                                            quoted(pdf))
                   .status == 0;
    };
    ASSERT_TRUE(opens_as_utf8("naïve"));
    ASSERT_FALSE(opens_as_utf8("na\xEFve")) << "the fixture is not of the earlier form";

    testing_support::write_file(file("owner.txt"), "café\n");
    const auto append = [&](const std::string& user) {
        testing_support::write_file(file("user.txt"), user + "\n");
        return vr8pdf("-q --append --encrypt 128 --owner-password-file " +
                      quoted(file("owner.txt")) + " --user-password-file " +
                      quoted(file("user.txt")) + " -o " + quoted(pdf) + " " + quoted(picture));
    };
    const std::string before = read_file(pdf);
    const CommandResult refused = append("naïf");
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("encrypted with other passwords"), std::string::npos)
        << refused.output;
    EXPECT_EQ(read_file(pdf), before);
    const CommandResult run = append("naïve");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(opens_as_utf8("naïve"));
    EXPECT_TRUE(opens_as_utf8("café"));
    EXPECT_EQ(testing_support::run_command("qpdf --show-npages" + exactly + quoted("naïve") + " " +
                                           quoted(pdf))
                  .output,
              "2\n");
}

// The option table is the one the parser reads: every entry parses, and the
// help has a line for each.
TEST_F(LibraryTest, TheOptionTableIsTheParsersAndTheHelps) {
    const std::vector<command::OptionEntry> table = command::option_table();
    ASSERT_GT(table.size(), 40u);
    const std::string help = command::help_text("VR8PDF.del");
    for (const command::OptionEntry& entry : table) {
        const std::string name = std::string("--") + entry.longName;
        EXPECT_NE(help.find(name), std::string::npos) << name;
        EXPECT_EQ(entry.optionalValue, entry.valueName != nullptr && entry.valueName[0] == '[')
            << name;
        command::Settings settings;
        std::string error;
        std::vector<std::string> words{name};
        command::parse_arguments(words, settings, error);
        EXPECT_EQ(error.find("unknown option"), std::string::npos) << name << ": " << error;
    }
}

// The command's words for the codings are the table's: each asks the plug-in
// for its coding, and the help and the parser's complaint list them in order.
TEST_F(LibraryTest, TheCodingWordsAreTheTableOfCodings) {
    std::string words = "auto";
    for (const CodingRule& rule : kCodingRules) {
        command::Settings settings;
        std::string error;
        command::parse_arguments({"-c", rule.word, "-o", "out.pdf", "in.png"}, settings, error);
        EXPECT_EQ(settings.compress, rule.option) << rule.word << ": " << error;
        words += std::string("|") + rule.word;
    }
    EXPECT_NE(command::help_text("VR8PDF.del").find(words + " "), std::string::npos) << words;
    command::Settings settings;
    std::string error;
    EXPECT_FALSE(command::parse_arguments({"-c", "zip", "in.png"}, settings, error));
    EXPECT_NE(error.find("--compress takes " + words + ", not 'zip'"), std::string::npos) << error;
}

// The rows of a block that the command hands the plug-in (and the read-ahead
// thread, which reads the next one meanwhile): at least a quarter MiB of narrow
// rows, so that a bilevel page is not sent in a hundred hand-overs; at least 64
// rows of wide ones; never more than 4 MiB, nor more rows than the page has.
TEST(BlockRows, ABlockHoldsAQuarterMiBOrTheWholePageAndAtMostFourMiB) {
    struct Case {
        const char* name;
        uint32_t width, height;
        uint16_t bits;
        bool alpha;
        uint32_t rows;
    };
    const Case cases[] = {
        {"A4 at 600 dpi, bilevel (620-byte rows)", 4960, 7016, 1, false, 423},
        {"bilevel, shorter than a block", 4960, 300, 1, false, 300},
        {"narrow colour (120-byte rows)", 40, 3000, 24, false, 2185},
        {"narrow colour and its alpha (160 bytes)", 40, 3000, 24, true, 1639},
        {"a photo (12000-byte rows)", 4000, 3000, 24, false, 64},
        {"64 rows above 4 MiB (90000-byte rows)", 30000, 100, 24, false, 46},
        {"one row above 4 MiB", 2000000, 3, 24, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader::ImageInfo info =
            reader::make_image_info("PNM", c.width, c.height, c.bits, {}, 0, 0);
        info.alpha = c.alpha;
        const command::PageBlocks blocks(info);
        EXPECT_EQ(blocks.rows, c.rows);
        EXPECT_EQ(blocks.buffer.size(), size_t{c.rows} * (blocks.stride + blocks.alphaStride));
    }
}

}  // namespace
