// The attacks on a document that the command must survive, run as they were
// found: several runs appending at once, a run killed at any of its writes,
// outputs that are not files, damaged and foreign files, a full disk, a file size
// limit, missing permissions, pages too wide for JPEG, and a look at a running
// command's limits and environment. Each ends with the document checked by
// qpdf and counted by pdfinfo: no page that a run completed may be missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runs.h"
#include "test_support.h"

namespace {

using command_runs::contains;
using command_runs::folder_entries;
using command_runs::lines_of;
using command_runs::page_count;
using command_runs::qpdf_check;
using command_runs::vr8pdf;
using command_runs::write_noise_ppm;
using command_runs::write_ppm;
using testing_support::CommandResult;
using testing_support::file_exists;
using testing_support::quoted;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The lock another vr8pdf run would hold, held by the test.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

// True once `file` holds `text`, within about ten seconds.
bool eventually_holds(const std::string& file, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        if (contains(read_file(file), text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_runs::expect_readers_installed();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string q(const std::string& name) const { return quoted(file(name)); }
    std::string ppm(const std::string& name, int width = 37, int height = 23) const {
        write_ppm(file(name), width, height);
        return file(name);
    }
    // A one-page document written by the command.
    std::string document(const std::string& name, const std::string& options = "-c flate") {
        ppm("first.ppm");
        const CommandResult run = vr8pdf("-q " + options + " -o " + q(name) + " " + q("first.ppm"),
                                         "VR8PDF_OWNER_PASSWORD=owner");
        EXPECT_EQ(run.status, 0) << run.output;
        std::filesystem::remove(file("first.ppm"));
        return file(name);
    }
    TempDir dir_;
};

// ---- One writer at a time ------------------------------------------------------

TEST_F(OutputTest, RunsAppendingAtOnceEachAddTheirPage) {
    constexpr int kRounds = 6;
    constexpr int kProcesses = 4;
    // A large page, so that each run writes for a while.
    write_noise_ppm(file("noise.ppm"), 900, 700, 7);
    const std::string pdf = file("doc.pdf");
    const std::vector<std::string> arguments{"-c", "flate", "--zip-level", "none", "--append",
                                             "-o", pdf,   file("noise.ppm")};
    // Round 0 starts without a document: one run makes it and the others add to it.
    size_t waited = 0;
    for (int round = 0; round <= kRounds; ++round) {
        std::vector<command_runs::Started> runs;
        for (int p = 0; p < kProcesses; ++p)
            runs.push_back(command_runs::start_vr8pdf(
                arguments, file("run" + std::to_string(p) + ".txt"), {}));
        for (const command_runs::Started& run : runs) {
            const int status = command_runs::wait_for(run);
            const std::string said = read_file(run.outputFile);
            ASSERT_EQ(status, 0) << "round " << round << ": " << said;
            waited += occurrences(said, "waiting for another vr8pdf run");
            std::filesystem::remove(run.outputFile);
        }
        ASSERT_EQ(page_count(pdf), (round + 1) * kProcesses) << "round " << round;
        ASSERT_TRUE(qpdf_check(pdf)) << "round " << round;
    }
    EXPECT_GT(waited, 0u) << "no run ever met another's lock";
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"doc.pdf", "noise.ppm"}));
    std::cout << "[ figures  ] " << kRounds + 1 << " rounds x " << kProcesses
              << " processes appending at once, " << waited << " waits, no page lost\n";
}

TEST_F(OutputTest, RunsMakingTheSameNewFileAtOnceLeaveOneAndRefuseTheRest) {
    ppm("a.ppm");
    const std::string pdf = file("new.pdf");
    std::vector<command_runs::Started> runs;
    for (int p = 0; p < 4; ++p)
        runs.push_back(command_runs::start_vr8pdf({"-q", "-o", pdf, file("a.ppm")},
                                                  file("run" + std::to_string(p) + ".txt")));
    int made = 0, refused = 0;
    for (const command_runs::Started& run : runs) {
        const int status = command_runs::wait_for(run);
        const std::string said = read_file(run.outputFile);
        if (status == 0) ++made;
        if (status == 2 && contains(said, "exists (a PDF of 1 page written by vr8pdf)")) ++refused;
        std::filesystem::remove(run.outputFile);
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(page_count(pdf), 1);
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"a.ppm", "new.pdf"}));
}

TEST_F(OutputTest, ALockedOutputIsWaitedForOrWithNoWaitRefusedAtOnce) {
    const std::string pdf = document("doc.pdf");
    ppm("a.ppm");
    const std::string before = read_file(pdf);
    HeldLock lock(pdf);
    ASSERT_TRUE(lock.locked());

    const CommandResult refused = vr8pdf("--no-wait --append -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(refused.status, 1);
    ASSERT_EQ(lines_of(refused.output).size(), 1u) << refused.output;
    EXPECT_TRUE(contains(refused.output, "is being written by another vr8pdf run")) << refused.output;
    EXPECT_EQ(read_file(pdf), before);

    const command_runs::Started waiting =
        command_runs::start_vr8pdf({"--append", "-o", pdf, file("a.ppm")}, file("waiting.txt"));
    ASSERT_TRUE(eventually_holds(file("waiting.txt"), "waiting for another vr8pdf run"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(read_file(pdf), before) << "written while locked";
    lock.release();
    EXPECT_EQ(command_runs::wait_for(waiting), 0);
    const std::string said = read_file(file("waiting.txt"));
    EXPECT_EQ(occurrences(said, "waiting for another vr8pdf run"), 1u) << said;
    EXPECT_TRUE(contains(said, "added")) << said;
    EXPECT_EQ(page_count(pdf), 2);
}

// ---- Killed at any write ---------------------------------------------------------

enum class RunKind { Append, NewFile, Replace };

struct CrashCase {
    const char* name;
    RunKind kind;
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

class OutputCrashes : public OutputTest, public ::testing::WithParamInterface<CrashCase> {};

// The faulty build kills itself with SIGKILL before its k-th write (the plug-in's
// writes and the command's own steps: its undo record, syncs, renames), for every
// k until the run gets through. After each kill a normal run must succeed, roll
// back what was left, and leave exactly the pages of the runs that completed,
// the earlier revisions byte for byte, and nothing beside the document.
TEST_P(OutputCrashes, AKilledRunLosesNoPageAndTheNextRunGoesOn) {
    const RunKind kind = GetParam().kind;
    ppm("a.ppm");
    ppm("b.ppm", 50, 40);
    ppm("c.ppm", 20, 30);
    const std::string pdf = file("doc.pdf");
    const std::string undo = file(".doc.pdf.vr8pdf-undo");
    const std::vector<std::string> clean{"a.ppm", "b.ppm", "c.ppm", "doc.pdf"};
    const std::string inputs = " " + q("a.ppm") + " " + q("b.ppm");
    const char* rule = kind == RunKind::Append ? "--append " : kind == RunKind::Replace ? "--replace " : "";
    const std::string killedRun = std::string("-q -c flate ") + rule + "-o " + quoted(pdf) + inputs;
    // Every killed run starts from the same document (none for a new file), so
    // that the runs have the same writes.
    std::string start;
    if (kind != RunKind::NewFile) {
        const std::string pages = kind == RunKind::Append ? " " + q("c.ppm")
                                                         : " " + q("c.ppm") + " " + q("c.ppm") + " " + q("c.ppm");
        ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + pages).status, 0);
        start = read_file(pdf);
    }
    const int startPages = kind == RunKind::Append ? 1 : kind == RunKind::Replace ? 3 : 0;

    int killed = 0, rolledBack = 0;
    for (int k = 1; k < 1000; ++k) {
        std::filesystem::remove(pdf);
        if (!start.empty()) write_file(pdf, start);
        const CommandResult run =
            vr8pdf(killedRun, "VR8PDF_HOST_KILL_AT_WRITE=" + std::to_string(k), "</dev/null",
                   command_runs::faulty_command_path());
        if (run.status == 0) {
            EXPECT_EQ(page_count(pdf), kind == RunKind::Append ? startPages + 2 : 2);
            EXPECT_TRUE(qpdf_check(pdf));
            EXPECT_EQ(folder_entries(dir_.path()), clean);
            break;
        }
        ASSERT_EQ(run.status, -1) << "at write " << k << ": " << run.output;
        ++killed;
        const bool recordLeft = file_exists(undo);
        const std::string after = file_exists(pdf) ? read_file(pdf) : std::string();

        // What the document holds once the next run has cleaned up: the pages of the
        // killed run only if it got far enough to keep them.
        int kept = startPages;
        switch (kind) {
            case RunKind::Append:
                if (!recordLeft) kept += 2;
                break;
            case RunKind::NewFile:
            case RunKind::Replace:
                // Nothing new under the output's name, or the whole new file.
                if (after != start) {
                    ASSERT_TRUE(qpdf_check(pdf)) << "at write " << k;
                    ASSERT_EQ(page_count(pdf), 2) << "at write " << k;
                    kept = 2;
                }
                break;
        }
        const CommandResult next = vr8pdf("-c flate --append -o " + quoted(pdf) + " " + q("c.ppm"));
        ASSERT_EQ(next.status, 0) << "after a kill at write " << k << ": " << next.output;
        if (recordLeft && after.size() > start.size()) {
            EXPECT_TRUE(contains(next.output, "rolled back the partial update")) << next.output;
            ++rolledBack;
        }
        ASSERT_EQ(page_count(pdf), kept + 1) << "after a kill at write " << k;
        ASSERT_TRUE(qpdf_check(pdf)) << "after a kill at write " << k;
        if (kind == RunKind::Append) {
            ASSERT_EQ(read_file(pdf).compare(0, start.size(), start), 0)
                << "an earlier revision changed after a kill at write " << k;
        }
        ASSERT_EQ(folder_entries(dir_.path()), clean) << "debris after a kill at write " << k;
    }
    EXPECT_GT(killed, 20) << "the faulty build killed no run";
    if (kind == RunKind::Append) {
        EXPECT_GT(rolledBack, 10);
    }
    std::cout << "[ figures  ] " << GetParam().name << ": " << killed
              << " crash points, pages lost 0, partial updates rolled back " << rolledBack << "\n";
}

const CrashCase kCrashCases[] = {
    {"Append", RunKind::Append}, {"NewFile", RunKind::NewFile}, {"Replace", RunKind::Replace}};

INSTANTIATE_TEST_SUITE_P(Kills, OutputCrashes, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& test) {
                             return test.param.name;
                         });

// With --progress and a standard error whose reader is gone, every write of the
// bar meets a broken pipe; the run must still finish its update.
TEST_F(OutputTest, AClosedStandardErrorDoesNotInterruptAnUpdate) {
    const std::string pdf = document("doc.pdf");
    write_noise_ppm(file("noise.ppm"), 300, 200, 3);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl(command_runs::command_path().c_str(), "vr8pdf", "--progress", "-c", "flate",
                "--append", "-o", pdf.c_str(), file("noise.ppm").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_TRUE(qpdf_check(pdf));
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"doc.pdf", "noise.ppm"}));
}

// ---- Outputs that are not files ---------------------------------------------------

TEST_F(OutputTest, OutputsThatAreNotFilesAreRefusedAtOnceEachByName) {
    ppm("a.ppm");
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(file("fifo").c_str(), file("link-to-fifo").c_str()), 0);
    std::filesystem::create_directory(file("folder"));
    struct Case {
        std::string output;
        const char* said;
    };
    const Case cases[] = {
        {file("fifo"), "is a FIFO (named pipe)"},
        {file("link-to-fifo"), "is a FIFO (named pipe)"},
        {file("folder"), "is a folder"},
        {file("folder") + "/", "is a folder"},
        {"/dev/null", "is a character device"},
    };
    const std::vector<std::string> entries = folder_entries(dir_.path());
    for (const Case& c : cases) {
        for (const char* rule : {"", "--append ", "--replace "}) {
            // timeout: a run that waited for a FIFO's reader would hang here.
            const CommandResult run = vr8pdf(std::string(rule) + "-o " + quoted(c.output) + " " + q("a.ppm"),
                                             "timeout 20 env");
            EXPECT_EQ(run.status, 2) << rule << c.output << ": " << run.output;
            EXPECT_TRUE(contains(run.output, c.said)) << rule << c.output << ": " << run.output;
            EXPECT_EQ(lines_of(run.output).size(), 2u) << run.output;  // and the --help hint
        }
    }
    EXPECT_EQ(folder_entries(dir_.path()), entries);
    EXPECT_TRUE(std::filesystem::is_fifo(file("fifo")));
    EXPECT_TRUE(std::filesystem::is_empty(file("folder")));
}

TEST_F(OutputTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
    const std::string pdf = document("target.pdf");
    ASSERT_EQ(::symlink("target.pdf", file("link.pdf").c_str()), 0);
    ppm("a.ppm");
    CommandResult run = vr8pdf("-q --append -o " + q("link.pdf") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    run = vr8pdf("-q --replace -o " + q("link.pdf") + " " + q("a.ppm") + " " + q("a.ppm") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::filesystem::is_symlink(file("link.pdf")));
    EXPECT_EQ(page_count(pdf), 3);
}

// ---- What the output already is ---------------------------------------------------

struct Damage {
    const char* name;
    std::function<std::string(const std::string& pdf)> apply;
    const char* appendSays;  // after "cannot append: "
    const char* existsSays;  // inside "exists (...)"
};

void PrintTo(const Damage& d, std::ostream* out) {
    *out << d.name;
}

// The startxref value one lower: it points at the line end before "xref".
std::string startxref_one_lower(const std::string& pdf) {
    const size_t at = pdf.rfind("startxref\r");
    if (at == std::string::npos) return pdf;
    const size_t digits = at + 10;
    const size_t end = pdf.find('\r', digits);
    const long value = std::stol(pdf.substr(digits, end - digits));
    std::string lowered = std::to_string(value - 1);
    lowered.insert(0, (end - digits) - lowered.size(), '0');
    return pdf.substr(0, digits) + lowered + pdf.substr(end);
}

const Damage kDamages[] = {
    {"CutShortByEightBytes", [](const std::string& pdf) { return pdf.substr(0, pdf.size() - 8); },
     "written by vr8pdf, but its end is damaged (its last startxref does not lead to a "
     "cross-reference section)",
     "whose end is damaged: its last startxref does not lead to a cross-reference section"},
    {"BogusStartxref", startxref_one_lower,
     "its end is damaged (its last startxref does not lead to a cross-reference section)",
     "whose end is damaged"},
    {"GarbageAfterTheEnd", [](const std::string& pdf) { return pdf + std::string(300, 'x'); },
     "its end is damaged (its last 200 bytes hold no complete trailer)", "whose end is damaged"},
    {"OnlyTheHead", [](const std::string& pdf) { return pdf.substr(0, 120); },
     "its end is damaged (it is shorter than any complete file it writes)",
     "whose end is damaged"},
    {"ForeignPdf", [](const std::string& pdf) { return "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" + pdf.substr(15); },
     "a PDF not written by vr8pdf", "a PDF not written by vr8pdf"},
    {"NotAPdf", [](const std::string&) { return std::string("just some notes\n"); }, "not a PDF file",
     "not a PDF"},
};

class OutputDamages : public OutputTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(OutputDamages, AreNamedAndLeftAlone) {
    const Damage& damage = GetParam();
    // The plug-in refuses these as well; the command names why first.
    const std::string pdf = document("doc.pdf");
    write_file(pdf, damage.apply(read_file(pdf)));
    const std::string before = read_file(pdf);
    ppm("a.ppm");

    const CommandResult append = vr8pdf("-q --append -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(append.status, 1);
    ASSERT_EQ(lines_of(append.output).size(), 1u) << append.output;
    EXPECT_TRUE(contains(append.output, "cannot append: ")) << append.output;
    EXPECT_TRUE(contains(append.output, damage.appendSays)) << append.output;
    const CommandResult unasked = vr8pdf("-q -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(unasked.status, 2);
    EXPECT_TRUE(contains(unasked.output, damage.existsSays)) << unasked.output;
    EXPECT_TRUE(contains(unasked.output, "--append")) << unasked.output;
    EXPECT_EQ(read_file(pdf), before);
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"a.ppm", "doc.pdf"}));
    // --replace makes a new document of it.
    ASSERT_EQ(vr8pdf("-q --replace -o " + quoted(pdf) + " " + q("a.ppm")).status, 0);
    EXPECT_EQ(page_count(pdf), 1);
}

INSTANTIATE_TEST_SUITE_P(Tails, OutputDamages, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& test) {
                             return test.param.name;
                         });

TEST_F(OutputTest, EncryptionThatDiffersIsNamed) {
    const std::string pdf = document("doc.pdf", "--encrypt 40");
    const std::string before = read_file(pdf);
    ppm("a.ppm");
    struct Case {
        std::string options;
        const char* said;
    };
    const Case cases[] = {
        {"", "cannot append: it is encrypted: give the --encrypt, passwords and --no-* options"},
        {"--encrypt 128", "cannot append: it is encrypted with 40-bit keys, not 128"},
        {"--encrypt 40 --no-print", "cannot append: it is encrypted with other passwords or permissions"},
    };
    for (const Case& c : cases) {
        const CommandResult run = vr8pdf("-q --append " + c.options + " -o " + quoted(pdf) + " " + q("a.ppm"),
                                         "VR8PDF_OWNER_PASSWORD=owner");
        EXPECT_EQ(run.status, 1) << c.options;
        EXPECT_TRUE(contains(run.output, c.said)) << c.options << ": " << run.output;
        EXPECT_EQ(read_file(pdf), before);
    }
    const std::string plain = document("plain.pdf");
    const CommandResult run = vr8pdf("-q --append --encrypt 40 -o " + quoted(plain) + " " + q("a.ppm"),
                                     "VR8PDF_OWNER_PASSWORD=owner");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.output, "cannot append: it is not encrypted")) << run.output;
}

// ---- The system's reason for a failed write ---------------------------------------

// Every failure leaves the document as it was and nothing beside it.
void expect_failure_named(const CommandResult& run, const std::string& reason,
                          const std::string& pdf, const std::string& before) {
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(lines_of(run.output).size(), 1u) << run.output;
    EXPECT_TRUE(contains(run.output, reason)) << run.output;
    if (before.empty())
        EXPECT_FALSE(file_exists(pdf)) << run.output;
    else
        EXPECT_EQ(read_file(pdf), before) << run.output;
}

TEST_F(OutputTest, AFileSizeLimitIsNamed) {
    const std::string pdf = document("doc.pdf");
    const std::string before = read_file(pdf);
    write_noise_ppm(file("noise.ppm"), 200, 100, 5);
    // The shell's limit counts blocks of 512 bytes; some room for the update's start.
    const std::string limit = "ulimit -f " + std::to_string(before.size() / 512 + 8) + ";";
    const CommandResult run = vr8pdf(
        "-q -c flate --zip-level none --append -o " + quoted(pdf) + " " + q("noise.ppm"), limit);
    expect_failure_named(run, "write failed: the file would grow beyond the largest size allowed", pdf,
                         before);
    EXPECT_TRUE(contains(run.output, "cut back to its earlier")) << run.output;
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"doc.pdf", "noise.ppm"}));
}

// A small file system of its own, mounted for the test when the machine lets it.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : folder_(folder) {
        std::filesystem::create_directory(folder);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=96k") == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount(folder_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

TEST_F(OutputTest, AFullDiskIsNamed) {
    SmallDisk disk(file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    write_noise_ppm(file("noise.ppm"), 300, 200, 9);
    ppm("a.ppm");
    const std::string pdf = file("disk/doc.pdf");
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + " " + q("a.ppm")).status, 0);
    const std::string before = read_file(pdf);
    CommandResult run = vr8pdf("-q -c flate --zip-level none --append -o " + quoted(pdf) + " " +
                               q("noise.ppm"));
    expect_failure_named(run, "no space left on the device", pdf, before);
    EXPECT_EQ(folder_entries(file("disk")), (std::vector<std::string>{"doc.pdf"}));

    const std::string fresh = file("disk/new.pdf");
    run = vr8pdf("-q -c flate --zip-level none -o " + quoted(fresh) + " " + q("noise.ppm"));
    expect_failure_named(run, "no space left on the device", fresh, "");
    EXPECT_TRUE(contains(run.output, "nothing was created")) << run.output;
    EXPECT_EQ(folder_entries(file("disk")), (std::vector<std::string>{"doc.pdf"}));
}

// As root, the runs are made as nobody: root may write anywhere.
TEST_F(OutputTest, MissingPermissionsAreNamed) {
    std::string asUser;
    if (::geteuid() == 0) {
        ASSERT_TRUE(testing_support::have_program("setpriv")) << "setpriv is not installed";
        asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups env";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    }
    ppm("a.ppm");
    std::filesystem::create_directory(file("locked"));
    const std::string inLocked = document("locked/doc.pdf");
    const std::string beforeLocked = read_file(inLocked);
    const std::string readOnly = document("read-only.pdf");
    const std::string beforeReadOnly = read_file(readOnly);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(inLocked.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(file("locked").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(file("a.ppm").c_str(), 0644), 0);

    CommandResult run = vr8pdf("-q -o " + q("locked/new.pdf") + " " + q("a.ppm"), asUser);
    expect_failure_named(run, "cannot create a file in", file("locked/new.pdf"), "");
    EXPECT_TRUE(contains(run.output, "Permission denied")) << run.output;
    run = vr8pdf("-q --append -o " + quoted(readOnly) + " " + q("a.ppm"), asUser);
    expect_failure_named(run, "cannot open for appending: permission denied", readOnly, beforeReadOnly);
    run = vr8pdf("-q --append -o " + quoted(inLocked) + " " + q("a.ppm"), asUser);
    expect_failure_named(run, "cannot write the record that undoes an interrupted update", inLocked,
                         beforeLocked);
    EXPECT_EQ(folder_entries(file("locked")), (std::vector<std::string>{"doc.pdf"}));
    ::chmod(file("locked").c_str(), 0755);
}

// ---- Pages too wide for JPEG ------------------------------------------------------

TEST_F(OutputTest, ColourPagesWiderThanJpegAllowsGetFlateAndSaySo) {
    ppm("wide.ppm", 65535, 2);
    ppm("widest-jpeg.ppm", 65500, 2);
    struct Case {
        const char* input;
        const char* options;
        const char* said;
        const char* encoding;
    };
    const Case cases[] = {
        {"wide.ppm", "--quality 90", "Flate, not the JPEG asked for: wider than the 65500 pixels", "image"},
        {"wide.ppm", "-c jpeg", "Flate, not the JPEG asked for: wider than the 65500 pixels", "image"},
        {"widest-jpeg.ppm", "--quality 90", "JPEG)", "jpeg"},
        {"wide.ppm", "", "Flate)", "image"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(file("out.pdf"));
        const CommandResult run = vr8pdf(std::string(c.options) + " -o " + q("out.pdf") + " " + q(c.input));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(contains(run.output, c.said)) << run.output;
        EXPECT_TRUE(qpdf_check(file("out.pdf")));
        const std::string list = run_command("pdfimages -list " + q("out.pdf")).output;
        EXPECT_TRUE(contains(list, std::string(" ") + c.encoding + " ")) << list;
    }
}

// ---- Secrets ----------------------------------------------------------------------

// A run blocked on the lock has read its passwords: its limits, its environment
// and a crash of it are looked at from outside.
TEST_F(OutputTest, ARunningCommandHoldsNoPasswordInItsEnvironmentAndDumpsNoCore) {
    const std::string pdf = document("doc.pdf", "--encrypt 128");
    ppm("a.ppm");
    HeldLock lock(pdf);
    ASSERT_TRUE(lock.locked());
    // Core files allowed and named plainly, as far as the test can: the command must
    // turn them off itself.
    rlimit saved{};
    ::getrlimit(RLIMIT_CORE, &saved);
    const rlimit unlimited{saved.rlim_max, saved.rlim_max};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
    const command_runs::Started run = command_runs::start_vr8pdf(
        {"--encrypt", "128", "--append", "-o", pdf, file("a.ppm")}, file("said.txt"),
        {"VR8PDF_OWNER_PASSWORD=owner", "VR8PDF_USER_PASSWORD=hunter2-user"});
    std::filesystem::current_path(cwd);
    ::setrlimit(RLIMIT_CORE, &saved);
    ASSERT_TRUE(eventually_holds(file("said.txt"), "waiting for another vr8pdf run"));

    const std::string proc = "/proc/" + std::to_string(run.pid);
    std::istringstream limits(read_file(proc + "/limits"));
    bool sawCoreLimit = false;
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream words(line.substr(std::strlen("Max core file size")));
        std::string soft, hard;
        words >> soft >> hard;
        EXPECT_EQ(soft, "0") << line;
        EXPECT_EQ(hard, "0") << line;
        sawCoreLimit = true;
    }
    EXPECT_TRUE(sawCoreLimit);
    std::ifstream environ(proc + "/environ", std::ios::binary);
    if (environ) {
        const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(variables.empty());
        EXPECT_FALSE(contains(variables, "VR8PDF_OWNER_PASSWORD")) << "the variable is still set";
        EXPECT_FALSE(contains(variables, "hunter2-user")) << "the password is still readable";
        EXPECT_FALSE(contains(variables, "=owner"));
    }  // else not even readable: the process is not dumpable for this user

    ::kill(run.pid, SIGSEGV);
    EXPECT_NE(command_runs::wait_for(run), 0);
    for (const std::string& name : folder_entries(dir_.path()))
        EXPECT_NE(name.rfind("core", 0), 0u) << "a core file was written: " << name;
    lock.release();
    EXPECT_EQ(page_count(pdf, "hunter2-user"), -1) << "the user password is the document's";
    EXPECT_EQ(page_count(pdf), 1);
}

// ---- Document information ---------------------------------------------------------

TEST_F(OutputTest, TextsInUtf8ReachTheFileInPdfDocEncoding) {
    ppm("a.ppm");
    const CommandResult run = vr8pdf(
        "--title 'Café' --author 'Œuvre – “quoted”' --subject 'fi€ ½ ł' -o " + q("out.pdf") + " " +
        q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string info = command_runs::pdfinfo(file("out.pdf"));
    EXPECT_TRUE(contains(info, "Title:           Café")) << info;
    EXPECT_TRUE(contains(info, "Author:          Œuvre – “quoted”")) << info;
    EXPECT_TRUE(contains(info, "Subject:         fi€ ½ ł")) << info;
    // The bytes as written: one per character, Annex D's codes.
    const std::string object = run_command("qpdf --show-object=1 " + q("out.pdf")).output;
    EXPECT_TRUE(contains(object, "/Title <436166e9>")) << object;
    EXPECT_TRUE(contains(object, "/Author <96757672652085208d71756f7465648e>")) << object;
    EXPECT_TRUE(contains(object, "/Subject <6669a020bd209b>")) << object;

    const struct {
        const char* text;
        const char* said;
    } refused[] = {
        {"Pra\xC5\xBE\xC3\xA1k \xC5\x99", "'ř' (U+0159)"},
        {"tab\x7F", "(U+007F)"},
        {"bad \xC3", "is not valid UTF-8 (at byte 5)"},
        {"\xC3\xBE\xC3\xBFtitle", "readers take for the mark of a Unicode text"},
    };
    for (const auto& c : refused) {
        const CommandResult bad = vr8pdf("--title " + quoted(c.text) + " -o " + q("bad.pdf") + " " + q("a.ppm"));
        EXPECT_EQ(bad.status, 2) << c.text;
        EXPECT_TRUE(contains(bad.output, std::string("--title text ") + "")) << bad.output;
        EXPECT_TRUE(contains(bad.output, c.said)) << bad.output;
        EXPECT_FALSE(file_exists(file("bad.pdf")));
    }
}

// ---- Standard input and output ----------------------------------------------------

TEST_F(OutputTest, ThePdfGoesToStandardOutputThroughATemporaryFile) {
    ppm("a.ppm");
    const CommandResult run = vr8pdf("-c flate -o - " + q("a.ppm") + " " + q("a.ppm"), "{",
                                     "</dev/null >" + q("out.pdf") + " 2>" + q("said.txt") + "; }");
    ASSERT_EQ(run.status, 0) << read_file(file("said.txt"));
    EXPECT_TRUE(contains(read_file(file("said.txt")), "standard output: added"));
    EXPECT_EQ(page_count(file("out.pdf")), 2);
    EXPECT_TRUE(qpdf_check(file("out.pdf")));
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"a.ppm", "out.pdf", "said.txt"}));
}

TEST_F(OutputTest, AnImageComesFromStandardInput) {
    ppm("a.ppm");
    const CommandResult run = vr8pdf("-c flate -o " + q("out.pdf") + " -", "", "<" + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "added standard input (37 x 23")) << run.output;
    EXPECT_EQ(page_count(file("out.pdf")), 1);
    const CommandResult each = vr8pdf("--each " + q("each") + " -", "", "<" + q("a.ppm"));
    ASSERT_EQ(each.status, 0) << each.output;
    EXPECT_EQ(page_count(file("each/stdin.pdf")), 1);
}

}  // namespace
