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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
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
    void SetUp() override { command_runs::expect_readers_installed(); }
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
    const std::vector<std::string> arguments{"-c",       "flate", "--zip-level", "none",
                                             "--append", "-o",    pdf,           file("noise.ppm")};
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

    // The lock is the test's: the holder is named as another program, by its
    // process.
    std::string program = read_file("/proc/self/comm");
    program.erase(program.find_last_not_of('\n') + 1);
    const std::string holder = "another program, " + program;
    const std::string process = "(process " + std::to_string(::getpid()) + ")";
    const CommandResult refused = vr8pdf("--no-wait --append -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(refused.status, 1);
    ASSERT_EQ(lines_of(refused.output).size(), 1u) << refused.output;
    EXPECT_TRUE(contains(refused.output, "is locked by " + holder)) << refused.output;
    EXPECT_TRUE(contains(refused.output, process)) << refused.output;
    EXPECT_EQ(read_file(pdf), before);

    const command_runs::Started waiting =
        command_runs::start_vr8pdf({"--append", "-o", pdf, file("a.ppm")}, file("waiting.txt"));
    ASSERT_TRUE(eventually_holds(file("waiting.txt"), "waiting for " + holder));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(read_file(pdf), before) << "written while locked";
    lock.release();
    EXPECT_EQ(command_runs::wait_for(waiting), 0);
    const std::string said = read_file(file("waiting.txt"));
    EXPECT_EQ(occurrences(said, "waiting for " + holder), 1u) << said;
    EXPECT_TRUE(contains(said, process + ", which holds a lock on it, to let it go")) << said;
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

// The pages of a document of ours as it was `length` bytes long: its last /Size
// before there.
int pages_at(const std::string& pdf, size_t length) {
    const size_t size = pdf.rfind("/Size ", length);
    if (size == std::string::npos) return -1;
    return (std::stoi(pdf.substr(size + 6, 12)) - 3) / 7;
}

// The length an undo record keeps.
size_t recorded_length(const std::string& record) {
    const size_t at = record.find("\nlength ");
    return at == std::string::npos ? 0 : std::stoul(record.substr(at + 8, 24));
}

// The faulty build kills itself with SIGKILL before its k-th write (the plug-in's
// writes and the command's own steps: its undo record, syncs, renames), for every
// k until the run gets through. After each kill a normal run must succeed, roll
// back what was left, and leave exactly the pages of the runs that completed
// (of an append, every page it reported added), the earlier revisions byte for
// byte, and nothing beside the document.
TEST_P(OutputCrashes, AKilledRunLosesNoPageAndTheNextRunGoesOn) {
    const RunKind kind = GetParam().kind;
    ppm("a.ppm");
    ppm("b.ppm", 50, 40);
    ppm("c.ppm", 20, 30);
    const std::string pdf = file("doc.pdf");
    const std::string undo = file(".doc.pdf.vr8pdf-undo");
    const std::vector<std::string> clean{"a.ppm", "b.ppm", "c.ppm", "doc.pdf"};
    const std::string inputs = " " + q("a.ppm") + " " + q("b.ppm");
    const char* rule = kind == RunKind::Append    ? "--append "
                       : kind == RunKind::Replace ? "--replace "
                                                  : "";
    const std::string killedRun = std::string("-c flate ") + rule + "-o " + quoted(pdf) + inputs;
    // Every killed run starts from the same document (none for a new file), so
    // that the runs have the same writes.
    std::string start;
    if (kind != RunKind::NewFile) {
        const std::string pages = kind == RunKind::Append
                                      ? " " + q("c.ppm")
                                      : " " + q("c.ppm") + " " + q("c.ppm") + " " + q("c.ppm");
        ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + pages).status, 0);
        start = read_file(pdf);
    }
    const int startPages = kind == RunKind::Append ? 1 : kind == RunKind::Replace ? 3 : 0;

    int killed = 0, rolledBack = 0, reportedAdded = 0, keptAdded = 0;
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
        const size_t keptLength = recordLeft ? recorded_length(read_file(undo)) : 0;
        const std::string after = file_exists(pdf) ? read_file(pdf) : std::string();
        const int added = static_cast<int>(occurrences(run.output, ": added "));

        // What the document holds once the next run has cleaned up: the pages of the
        // killed run that it got far enough to keep.
        int kept = startPages;
        switch (kind) {
            case RunKind::Append:
                // The length its record keeps, or without one the file as it is.
                kept = recordLeft ? pages_at(after, keptLength) : pages_at(after, after.size());
                ASSERT_GE(kept, startPages + added)
                    << "a page reported added would be lost at write " << k;
                ASSERT_LE(kept, startPages + added + 1) << "at write " << k;
                reportedAdded += added;
                keptAdded += kept - startPages;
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
        if (recordLeft && after.size() > keptLength) {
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
              << " crash points, pages lost 0, partial updates rolled back " << rolledBack;
    if (kind == RunKind::Append)
        std::cout << ", pages reported added before the kill " << reportedAdded << ", kept "
                  << keptAdded;
    std::cout << "\n";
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
                "--append", "-o", pdf.c_str(), file("noise.ppm").c_str(),
                static_cast<char*>(nullptr));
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

// A run started with one of its standard descriptors closed (`>&-`): the first
// file it opens would take that number, and what it prints would go into the
// document. The update, the new file and the replacement are each whole.
TEST_F(OutputTest, AClosedStandardDescriptorNeverReceivesTheDocument) {
    ppm("a.ppm");
    const struct {
        const char* name;
        const char* rule;  // "" : a new file
        int pages;
    } rules[] = {{"new file", "", 1}, {"append", "--append", 2}, {"replace", "--replace", 1}};
    for (int closed = STDIN_FILENO; closed <= STDERR_FILENO; ++closed) {
        for (const auto& rule : rules) {
            SCOPED_TRACE(std::string(rule.name) + ", descriptor " + std::to_string(closed) +
                         " closed");
            const std::string pdf = *rule.rule == '\0' ? file("doc.pdf") : document("doc.pdf");
            const std::string said = file("said.txt"), input = file("a.ppm");
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int messages = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (messages < 0) ::_exit(126);
                for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
                    if (fd != STDIN_FILENO) ::dup2(messages, fd);
                ::close(messages);
                ::close(closed);
                std::vector<const char*> argv{"vr8pdf", "-c", "flate"};
                if (*rule.rule != '\0') argv.push_back(rule.rule);
                for (const char* word : {"-o", pdf.c_str(), input.c_str()}) argv.push_back(word);
                argv.push_back(nullptr);
                ::execv(command_runs::command_path().c_str(),
                        const_cast<char* const*>(argv.data()));
                ::_exit(127);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(said);
            EXPECT_EQ(read_file(pdf).substr(0, 5), "%PDF-");
            EXPECT_TRUE(qpdf_check(pdf)) << run_command("qpdf --check " + quoted(pdf)).output;
            EXPECT_EQ(page_count(pdf), rule.pages);
            if (closed == STDIN_FILENO) {
                EXPECT_TRUE(contains(read_file(said), "added")) << read_file(said);
            }
            std::filesystem::remove(pdf);
        }
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"a.ppm", "said.txt"}));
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
        {file("fifo"), "is a FIFO (named pipe)"}, {file("link-to-fifo"), "is a FIFO (named pipe)"},
        {file("folder"), "is a folder"},          {file("folder") + "/", "is a folder"},
        {"/dev/null", "is a character device"},
    };
    const std::vector<std::string> entries = folder_entries(dir_.path());
    for (const Case& c : cases) {
        for (const char* rule : {"", "--append ", "--replace "}) {
            // timeout: a run that waited for a FIFO's reader would hang here.
            const CommandResult run = vr8pdf(
                std::string(rule) + "-o " + quoted(c.output) + " " + q("a.ppm"), "timeout 20 env");
            EXPECT_EQ(run.status, 2) << rule << c.output << ": " << run.output;
            EXPECT_TRUE(contains(run.output, c.said)) << rule << c.output << ": " << run.output;
            EXPECT_EQ(lines_of(run.output).size(), 2u) << run.output;  // and the --help hint
        }
    }
    EXPECT_EQ(folder_entries(dir_.path()), entries);
    EXPECT_TRUE(std::filesystem::is_fifo(file("fifo")));
    EXPECT_TRUE(std::filesystem::is_empty(file("folder")));
}

// The lock file of an output that does not exist is made in its folder: a folder
// that is not there once spun the lock for ever, under every rule.
TEST_F(OutputTest, AMissingOutputFolderIsNamedAtOnce) {
    ppm("a.ppm");
    ASSERT_EQ(::symlink("no/such/target.pdf", file("dangling.pdf").c_str()), 0);
    struct Case {
        std::string output;
        std::string said;
    };
    const Case cases[] = {
        {file("no/such/folder/y.pdf"), "the folder " + file("no/such/folder") + " does not exist"},
        {file("dangling.pdf"), "the folder " + file("no/such") + " does not exist"},
        {file("a.ppm") + "/y.pdf", file("a.ppm") + " is not a folder"},
        {file("a.ppm") + "/sub/y.pdf", "the folder " + file("a.ppm") + "/sub does not exist"},
    };
    const std::vector<std::string> entries = folder_entries(dir_.path());
    for (const Case& c : cases) {
        for (const char* rule : {"", "--append ", "--replace ", "--no-wait "}) {
            const CommandResult run = vr8pdf(
                std::string(rule) + "-o " + quoted(c.output) + " " + q("a.ppm"), "timeout 20 env");
            EXPECT_EQ(run.status, 2) << rule << c.output << ": " << run.output;
            EXPECT_TRUE(contains(run.output, c.said)) << rule << c.output << ": " << run.output;
        }
    }
    // --each makes its own folder, but inside one that is there.
    const Case eachCases[] = {
        {file("no/such"), "the folder " + file("no") + " does not exist"},
        {file("a.ppm") + "/sub", file("a.ppm") + " is not a folder"},
        {file("a.ppm"), file("a.ppm") + ": not a folder"},
    };
    for (const Case& c : eachCases) {
        const CommandResult each =
            vr8pdf("--each " + quoted(c.output) + " " + q("a.ppm"), "timeout 20 env");
        EXPECT_EQ(each.status, 2) << c.output << ": " << each.output;
        EXPECT_TRUE(contains(each.output, c.said)) << c.output << ": " << each.output;
    }
    EXPECT_EQ(folder_entries(dir_.path()), entries);
}

// The folder goes away after the usage check, while the run asks for a password:
// the lock itself finds it missing and ends the run.
TEST_F(OutputTest, AnOutputFolderRemovedBeforeTheLockEndsTheRun) {
    ppm("a.ppm");
    std::filesystem::create_directory(file("going"));
    const CommandResult run =
        vr8pdf("--encrypt 40 --owner-password-file - -o " + q("going/y.pdf") + " " + q("a.ppm"),
               "(sleep 1; rmdir " + q("going") + "; echo owner) | timeout 20 env", "");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_TRUE(contains(run.output, "the folder " + file("going") + " does not exist"))
        << run.output;
    EXPECT_FALSE(file_exists(file("going")));
}

// --replace once wrote the PDF over the picture it was made from. The same file
// under another name counts too; the FIFO among the inputs would block a run
// that read any input before it refused.
TEST_F(OutputTest, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsRead) {
    const std::string picture = ppm("a.ppm");
    const std::string bytes = read_file(picture);
    ASSERT_EQ(::symlink("a.ppm", file("link.ppm").c_str()), 0);
    ASSERT_EQ(::link(picture.c_str(), file("hard.ppm").c_str()), 0);
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(file("pdfs"));
    ASSERT_EQ(::symlink("../a.ppm", file("pdfs/b.pdf").c_str()), 0);
    struct Case {
        std::string arguments;
        std::string input;  // standard input
        std::string said;
    };
    const std::string refusal = ": vr8pdf does not write over a picture it reads";
    const Case cases[] = {
        {"--replace -o " + q("a.ppm") + " " + q("fifo") + " " + q("a.ppm"), "</dev/null",
         file("a.ppm") + " is also an input" + refusal},
        {"--append -o " + q("a.ppm") + " " + q("fifo") + " " + q("a.ppm"), "</dev/null",
         file("a.ppm") + " is also an input" + refusal},
        {"-o " + q("a.ppm") + " " + q("fifo") + " " + q("a.ppm"), "</dev/null",
         file("a.ppm") + " is also an input" + refusal},
        {"--replace -o " + q("link.ppm") + " " + q("fifo") + " " + q("a.ppm"), "</dev/null",
         file("link.ppm") + " is also an input (" + file("a.ppm") + ")" + refusal},
        {"--replace -o " + q("a.ppm") + " " + q("fifo") + " " + q("link.ppm"), "</dev/null",
         "is also an input (" + file("link.ppm") + ")" + refusal},
        {"--replace -o " + q("hard.ppm") + " " + q("fifo") + " " + q("a.ppm"), "</dev/null",
         "is also an input (" + file("a.ppm") + ")" + refusal},
        {"--replace -o " + q("a.ppm") + " " + q("fifo") + " -", "<" + q("a.ppm"),
         "is also an input (standard input)" + refusal},
        {"--replace --each " + q("pdfs") + " " + q("fifo") + " " + q("b.ppm"), "</dev/null",
         file("pdfs/b.pdf") + " is also an input (" + file("b.ppm") + ")" + refusal},
    };
    ASSERT_EQ(::symlink("pdfs/b.pdf", file("b.ppm").c_str()), 0);
    for (const Case& c : cases) {
        const CommandResult run = vr8pdf(c.arguments, "timeout 20 env", c.input);
        EXPECT_EQ(run.status, 2) << c.arguments << ": " << run.output;
        EXPECT_TRUE(contains(run.output, c.said)) << c.arguments << ": " << run.output;
        EXPECT_EQ(read_file(picture), bytes) << c.arguments;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(file("fifo")));
}

TEST_F(OutputTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
    const std::string pdf = document("target.pdf");
    ASSERT_EQ(::symlink("target.pdf", file("link.pdf").c_str()), 0);
    ppm("a.ppm");
    CommandResult run = vr8pdf("-q --append -o " + q("link.pdf") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    run = vr8pdf("-q --replace -o " + q("link.pdf") + " " + q("a.ppm") + " " + q("a.ppm") + " " +
                 q("a.ppm"));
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
     "its end is damaged (it is shorter than any complete file it writes)", "whose end is damaged"},
    {"ForeignPdf",
     [](const std::string& pdf) { return "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" + pdf.substr(15); },
     "a PDF not written by vr8pdf", "a PDF not written by vr8pdf"},
    {"NotAPdf", [](const std::string&) { return std::string("just some notes\n"); },
     "not a PDF file", "not a PDF"},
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
    // Only a complete document of ours counts as done.
    const CommandResult skipping =
        vr8pdf("-q --skip-existing -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(skipping.status, 2);
    EXPECT_TRUE(contains(skipping.output, damage.existsSays)) << skipping.output;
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

// ---- --skip-existing ---------------------------------------------------------------

TEST_F(OutputTest, SkipExistingLeavesACompleteDocumentAsItIsAndCountsItDone) {
    const std::string pdf = document("doc.pdf");
    const std::string before = read_file(pdf);
    struct stat was {};
    ASSERT_EQ(::stat(pdf.c_str(), &was), 0);
    ppm("a.ppm");

    const CommandResult skipped = vr8pdf("--skip-existing -o " + quoted(pdf) + " " + q("a.ppm"));
    EXPECT_EQ(skipped.status, 0) << skipped.output;
    EXPECT_EQ(lines_of(skipped.output),
              (std::vector<std::string>{"vr8pdf: " + pdf + ": left as it is (--skip-existing): " +
                                        "a PDF of 1 page written by vr8pdf"}));
    EXPECT_EQ(read_file(pdf), before);
    struct stat is {};
    ASSERT_EQ(::stat(pdf.c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino) << "the document was written again";
    EXPECT_EQ(vr8pdf("-q --skip-existing -o " + quoted(pdf) + " " + q("a.ppm")).output, "");
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"a.ppm", "doc.pdf"}));

    // An absent output is written as without the option.
    const CommandResult fresh = vr8pdf("-q --skip-existing -o " + q("new.pdf") + " " + q("a.ppm"));
    EXPECT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_EQ(page_count(file("new.pdf")), 1);

    const struct {
        const char* options;
        const char* says;
    } refused[] = {
        {"--skip-existing --append -o", "--skip-existing and --append exclude each other"},
        {"--skip-existing --replace -o", "--skip-existing and --replace exclude each other"},
    };
    for (const auto& usage : refused) {
        const CommandResult run =
            vr8pdf(std::string(usage.options) + " " + quoted(pdf) + " " + q("a.ppm"));
        EXPECT_EQ(run.status, 2) << usage.options;
        EXPECT_TRUE(contains(run.output, usage.says)) << run.output;
    }
    const CommandResult toStandardOutput =
        vr8pdf("--skip-existing -o - " + q("a.ppm"), "{", "</dev/null >" + q("stdout.pdf") + "; }");
    EXPECT_EQ(toStandardOutput.status, 2);
    EXPECT_TRUE(contains(toStandardOutput.output, "nor --skip-existing"))
        << toStandardOutput.output;
    EXPECT_EQ(read_file(pdf), before);
}

// A batch interrupted after some of its outputs, run again: the outputs it
// completed stay as they are, the rest are written.
TEST_F(OutputTest, SkipExistingLetsAnInterruptedBatchBeRunAgain) {
    const std::vector<std::string> names{"a", "b", "c", "d"};
    std::string inputs;
    for (const std::string& name : names) inputs += " " + quoted(ppm(name + ".ppm", 30, 20));
    const std::string pdfs = file("pdfs");
    ASSERT_EQ(vr8pdf("-q --each " + quoted(pdfs) + " " + q("a.ppm") + " " + q("b.ppm")).status, 0);
    const std::string firstA = read_file(pdfs + "/a.pdf"), firstB = read_file(pdfs + "/b.pdf");

    const CommandResult without = vr8pdf("-q --each " + quoted(pdfs) + inputs);
    EXPECT_EQ(without.status, 2) << "an existing output is still refused without the option";
    EXPECT_EQ(folder_entries(pdfs), (std::vector<std::string>{"a.pdf", "b.pdf"}));

    const CommandResult again =
        vr8pdf("--jobs 2 --each " + quoted(pdfs) + " --skip-existing" + inputs);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(occurrences(again.output, ": left as it is (--skip-existing)"), 2u) << again.output;
    EXPECT_EQ(occurrences(again.output, ": added "), 2u) << again.output;
    EXPECT_EQ(read_file(pdfs + "/a.pdf"), firstA);
    EXPECT_EQ(read_file(pdfs + "/b.pdf"), firstB);
    EXPECT_EQ(folder_entries(pdfs), (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf", "d.pdf"}));
    for (const std::string& name : names)
        EXPECT_TRUE(qpdf_check(pdfs + "/" + name + ".pdf")) << name;
}

// A run killed while replacing or appending to a complete document leaves its
// new file's folder or its undo record; a run with --skip-existing takes the lock,
// removes or undoes what was left, and only then finds the document complete.
TEST_F(OutputTest, SkipExistingFirstCleansUpAfterAKilledRun) {
    const struct {
        const char* name;
        const char* rule;
        const char* debris;  // the start of the name a kill leaves beside the document
    } kills[] = {{"replace", "--replace", ".doc.pdf.vr8pdf-new-"},
                 {"append", "--append", ".doc.pdf.vr8pdf-undo"}};
    ppm("a.ppm");
    write_noise_ppm(file("noise.ppm"), 200, 150, 7);
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.name);
        const std::string pdf = document("doc.pdf");
        const std::string start = read_file(pdf);
        bool left = false;
        for (int k = 1; k < 200 && !left; ++k) {
            write_file(pdf, start);
            const CommandResult killed = vr8pdf(std::string("-q -c flate ") + kill.rule + " -o " +
                                                    quoted(pdf) + " " + q("noise.ppm"),
                                                "VR8PDF_HOST_KILL_AT_WRITE=" + std::to_string(k),
                                                "</dev/null", command_runs::faulty_command_path());
            ASSERT_EQ(killed.status, -1)
                << "the run got through before it left anything: " << killed.output;
            for (const std::string& entry : folder_entries(dir_.path()))
                left = left || entry.rfind(kill.debris, 0) == 0;
            // A kill after the rename leaves a complete new document and nothing else.
        }
        ASSERT_TRUE(left) << "no kill left " << kill.debris << "...";
        const std::string killedFile = read_file(pdf);

        const CommandResult skipped =
            vr8pdf("--skip-existing -o " + quoted(pdf) + " " + q("a.ppm"));
        EXPECT_EQ(skipped.status, 0) << skipped.output;
        EXPECT_TRUE(contains(skipped.output, ": left as it is (--skip-existing)"))
            << skipped.output;
        EXPECT_FALSE(contains(skipped.output, ": added ")) << skipped.output;
        EXPECT_EQ(folder_entries(dir_.path()),
                  (std::vector<std::string>{"a.ppm", "doc.pdf", "noise.ppm"}));
        EXPECT_TRUE(qpdf_check(pdf));
        // What the killed run had not completed is gone: the document is as it
        // was before it (a partial update rolled back), and never the killed page.
        EXPECT_EQ(read_file(pdf), start)
            << (killedFile.size() > start.size() ? "partial update kept" : "");
        EXPECT_EQ(page_count(pdf), 1);
        std::filesystem::remove(pdf);
    }
}

// An --append killed (SIGKILL) in the middle of its page leaves one output of a
// batch grown past its last complete revision, with its undo record: --each
// --skip-existing rolls it back under its lock first and then counts it done,
// and goes on to the outputs still missing. A document whose last revision does
// not hold together (its middle zeroed) is not counted done.
TEST_F(OutputTest, SkipExistingRollsBackAKilledUpdateBeforeItDecides) {
    const std::string pdfs = file("pdfs");
    std::string inputs;
    for (const char* name : {"p0", "p1", "p2"})
        inputs += " " + quoted(ppm(std::string(name) + ".ppm"));
    ASSERT_EQ(
        vr8pdf("-q -c flate --each " + quoted(pdfs) + " " + q("p0.ppm") + " " + q("p1.ppm")).status,
        0);
    const std::string p1 = pdfs + "/p1.pdf", start = read_file(p1);
    write_noise_ppm(file("noise.ppm"), 200, 150, 11);
    bool grown = false;
    for (int k = 1; k < 400 && !grown; ++k) {
        write_file(p1, start);
        const CommandResult killed =
            vr8pdf("-q -c flate --append -o " + quoted(p1) + " " + q("noise.ppm"),
                   "VR8PDF_HOST_KILL_AT_WRITE=" + std::to_string(k), "</dev/null",
                   command_runs::faulty_command_path());
        ASSERT_EQ(killed.status, -1)
            << "the run got through before its page grew: " << killed.output;
        grown = file_exists(pdfs + "/.p1.pdf.vr8pdf-undo") && read_file(p1).size() > start.size();
    }
    ASSERT_TRUE(grown) << "no kill left a grown file and its undo record";

    const CommandResult again =
        vr8pdf("-c flate --each " + quoted(pdfs) + " --skip-existing" + inputs);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(contains(again.output, "rolled")) << again.output;
    EXPECT_EQ(occurrences(again.output, ": left as it is (--skip-existing)"), 2u) << again.output;
    EXPECT_EQ(read_file(p1), start);
    EXPECT_EQ(folder_entries(pdfs), (std::vector<std::string>{"p0.pdf", "p1.pdf", "p2.pdf"}));
    for (const char* name : {"p0", "p1", "p2"}) {
        EXPECT_TRUE(qpdf_check(pdfs + "/" + name + ".pdf")) << name;
        EXPECT_EQ(page_count(pdfs + "/" + name + ".pdf"), 1) << name;
    }

    // Three pages, the middle third zeroed: its tail is intact, its layout not.
    const std::string p0 = pdfs + "/p0.pdf";
    ASSERT_EQ(
        vr8pdf("-q -c flate --append -o " + quoted(p0) + " " + q("p1.ppm") + " " + q("p2.ppm"))
            .status,
        0);
    std::string zeroed = read_file(p0);
    std::fill(zeroed.begin() + static_cast<long>(zeroed.size() / 3),
              zeroed.begin() + static_cast<long>(2 * zeroed.size() / 3), '\0');
    write_file(p0, zeroed);
    const CommandResult damaged =
        vr8pdf("-q -c flate --each " + quoted(pdfs) + " --skip-existing" + inputs);
    EXPECT_EQ(damaged.status, 2) << damaged.output;
    EXPECT_TRUE(
        contains(damaged.output, "p0.pdf exists (a PDF written by vr8pdf whose end is damaged"))
        << damaged.output;
    EXPECT_EQ(read_file(p0), zeroed);
}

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
        {"--encrypt 40 --no-print",
         "cannot append: it is encrypted with other passwords or permissions"},
    };
    for (const Case& c : cases) {
        const CommandResult run =
            vr8pdf("-q --append " + c.options + " -o " + quoted(pdf) + " " + q("a.ppm"),
                   "VR8PDF_OWNER_PASSWORD=owner");
        EXPECT_EQ(run.status, 1) << c.options;
        EXPECT_TRUE(contains(run.output, c.said)) << c.options << ": " << run.output;
        EXPECT_EQ(read_file(pdf), before);
    }
    const std::string plain = document("plain.pdf");
    const CommandResult run =
        vr8pdf("-q --append --encrypt 40 -o " + quoted(plain) + " " + q("a.ppm"),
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
    expect_failure_named(run, "write failed: the file would grow beyond the largest size allowed",
                         pdf, before);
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
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    write_noise_ppm(file("noise.ppm"), 300, 200, 9);
    ppm("a.ppm");
    const std::string pdf = file("disk/doc.pdf");
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + " " + q("a.ppm")).status, 0);
    const std::string before = read_file(pdf);
    CommandResult run =
        vr8pdf("-q -c flate --zip-level none --append -o " + quoted(pdf) + " " + q("noise.ppm"));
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
    expect_failure_named(run, "cannot open for appending: permission denied", readOnly,
                         beforeReadOnly);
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
        {"wide.ppm", "--quality 90", "Flate, not the JPEG asked for: wider than the 65500 pixels",
         "image"},
        {"wide.ppm", "-c jpeg", "Flate, not the JPEG asked for: wider than the 65500 pixels",
         "image"},
        {"widest-jpeg.ppm", "--quality 90", "JPEG)", "jpeg"},
        {"wide.ppm", "", "Flate)", "image"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(file("out.pdf"));
        const CommandResult run =
            vr8pdf(std::string(c.options) + " -o " + q("out.pdf") + " " + q(c.input));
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
    ASSERT_TRUE(eventually_holds(file("said.txt"), "waiting for another program"));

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
        const std::string variables((std::istreambuf_iterator<char>(environ)),
                                    std::istreambuf_iterator<char>());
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
    const CommandResult run =
        vr8pdf("--title 'Café' --author 'Œuvre – “quoted”' --subject 'fi€ ½ ł' -o " + q("out.pdf") +
               " " + q("a.ppm"));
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
        const CommandResult bad =
            vr8pdf("--title " + quoted(c.text) + " -o " + q("bad.pdf") + " " + q("a.ppm"));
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
    EXPECT_EQ(folder_entries(dir_.path()),
              (std::vector<std::string>{"a.ppm", "out.pdf", "said.txt"}));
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

// ---- Names that another user plants beside a document --------------------------

constexpr uid_t kVictim = 65534;  // nobody
constexpr uid_t kAttacker = 65533;
constexpr gid_t kTeam = 4242;

// A command run as `uid` of the group that shares the folder.
std::string as_user(uid_t uid) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(kTeam) +
           " --clear-groups env";
}

CommandResult shell_as(uid_t uid, const std::string& script) {
    return run_command(as_user(uid) + " sh -c " + quoted(script) + " 2>&1");
}

// FNV-1a over bytes, as the undo record's digest of a revision's end.
uint64_t fnv1a(const std::string& bytes) {
    uint64_t digest = 14695981039346656037ull;
    for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
    return digest;
}

uint64_t birth_time(const std::string& path) {
    struct statx extended {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &extended) != 0 ||
        (extended.stx_mask & STATX_BTIME) == 0)
        return 0;
    return static_cast<uint64_t>(extended.stx_btime.tv_sec) * 1000000000u +
           extended.stx_btime.tv_nsec;
}

struct RecordFields {
    uint64_t device, inode, born, length, tail;
};

// The fields of a true record of `pdf` kept at `length`.
RecordFields true_record(const std::string& pdf, size_t length) {
    struct stat status {};
    ::stat(pdf.c_str(), &status);
    const std::string bytes = read_file(pdf);
    const size_t from = length < 200 ? 0 : length - 200;
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
            birth_time(pdf), length, fnv1a(bytes.substr(from, length - from))};
}

std::string record_text(const RecordFields& r) {
    return "vr8pdf undo 2\ndevice " + std::to_string(r.device) + "\ninode " +
           std::to_string(r.inode) + "\nborn " + std::to_string(r.born) + "\nlength " +
           std::to_string(r.length) + "\ntail " + std::to_string(r.tail) + "\nend\n";
}

// A record in the form that earlier versions wrote, without birth time and digest.
std::string earlier_record_text(const RecordFields& r) {
    return "vr8pdf undo 1\ndevice " + std::to_string(r.device) + "\ninode " +
           std::to_string(r.inode) + "\nlength " + std::to_string(r.length) + "\nend\n";
}

// False once the process has ended (a zombie holds no file).
bool still_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
}

class SharedFolderTest : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        ASSERT_EQ(::geteuid(), 0u) << "the attacks of another user need root to set them up";
        ASSERT_TRUE(testing_support::have_program("setpriv")) << "setpriv is not installed";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        team_ = file("team");
        std::filesystem::create_directory(team_);
        // A team's folder: its group may write it, new files take its group.
        ASSERT_EQ(::chown(team_.c_str(), 0, kTeam), 0);
        ASSERT_EQ(::chmod(team_.c_str(), 02775), 0);
        ppm("a.ppm");
        ASSERT_EQ(::chmod(file("a.ppm").c_str(), 0644), 0);
    }
    std::string in_team(const std::string& name) const { return team_ + "/" + name; }

    // The victim's run of the command with `arguments`, through the test preload:
    // it stands still at the step `step` names (a VR8PDF_TRUNCATE_* setting) with
    // the signal files `pause`.ready and `pause`.go, in a folder every user may
    // write (`signal_folder()`). Its lines go to run.txt.
    std::string signal_folder() {
        const std::string signals = file("signals");
        std::filesystem::create_directory(signals);
        EXPECT_EQ(::chmod(signals.c_str(), 0777), 0);
        return signals;
    }
    command_runs::Started start_paused_as_victim(const std::string& step, const std::string& pause,
                                                 const std::vector<std::string>& arguments) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string setpriv = lines_of(run_command("command -v setpriv").output).at(0);
        std::vector<std::string> words = {
            "--reuid=" + std::to_string(kVictim),
            "--regid=" + std::to_string(kTeam),
            "--clear-groups",
            "env",
            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0",
            "LD_PRELOAD=" + command_runs::copy_for_every_user(VR8PDF_TRUNCATE_INPUT_LIBRARY),
            step,
            "VR8PDF_TRUNCATE_PAUSE=" + pause,
            command_runs::copy_for_every_user(command_runs::command_path())};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return command_runs::start_vr8pdf(words, file("run.txt"), {}, setpriv);
    }
    // Until the run stands still at its step.
    void wait_until_paused(const command_runs::Started& run, const std::string& pause) {
        ASSERT_GT(run.pid, 0);
        while (!file_exists(pause + ".ready")) {
            ASSERT_TRUE(still_running(run.pid)) << read_file(file("run.txt"));
            std::this_thread::yield();
        }
    }

    std::string team_;
};

// A killed run's scratch folder is removed; a symbolic link to the victim's own
// folder, another user's folder and a link to a file, planted under the same
// names, are left alone and named, and the victim's files stay.
TEST_F(SharedFolderTest, PlantedScratchNamesLeaveTheVictimsFilesAlone) {
    const std::string pdf = in_team("doc.pdf");
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + " " + q("a.ppm"), as_user(kVictim)).status,
              0);
    CommandResult made =
        shell_as(kVictim, "cd " + testing_support::quoted(team_) +
                              " && mkdir -m 700 precious && echo keep > precious/notes.txt"
                              " && mkdir -m 700 .doc.pdf.vr8pdf-new-DDDDDD"
                              " && echo partial > .doc.pdf.vr8pdf-new-DDDDDD/doc.pdf");
    ASSERT_EQ(made.status, 0) << made.output;
    made = shell_as(kAttacker, "cd " + testing_support::quoted(team_) +
                                   " && ln -s precious .doc.pdf.vr8pdf-new-AAAAAA"
                                   " && mkdir .doc.pdf.vr8pdf-new-BBBBBB && echo theirs > "
                                   ".doc.pdf.vr8pdf-new-BBBBBB/doc.pdf"
                                   " && ln -s precious/notes.txt .doc.pdf.vr8pdf-new-CCCCCC");
    ASSERT_EQ(made.status, 0) << made.output;

    const CommandResult run =
        vr8pdf("--append -o " + quoted(pdf) + " " + q("a.ppm"), as_user(kVictim));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(in_team("precious/notes.txt")), "keep\n");
    EXPECT_TRUE(std::filesystem::is_symlink(in_team(".doc.pdf.vr8pdf-new-AAAAAA")));
    EXPECT_EQ(read_file(in_team(".doc.pdf.vr8pdf-new-BBBBBB/doc.pdf")), "theirs\n");
    EXPECT_TRUE(std::filesystem::is_symlink(in_team(".doc.pdf.vr8pdf-new-CCCCCC")));
    EXPECT_FALSE(file_exists(in_team(".doc.pdf.vr8pdf-new-DDDDDD")));
    EXPECT_TRUE(contains(run.output, "removed the unfinished new file of an interrupted run"))
        << run.output;
    EXPECT_TRUE(contains(
        run.output, "left " + in_team(".doc.pdf.vr8pdf-new-AAAAAA") + " alone: it is not a folder"))
        << run.output;
    EXPECT_TRUE(contains(run.output, "left " + in_team(".doc.pdf.vr8pdf-new-BBBBBB") +
                                         " alone: it belongs to uid 65533, not to you"))
        << run.output;
    EXPECT_TRUE(contains(run.output, ".doc.pdf.vr8pdf-new-CCCCCC alone: it is not a folder"))
        << run.output;
    EXPECT_EQ(page_count(pdf), 2);
}

// Another member of the shared folder renames folders of the victim's to the
// name of a killed run's new-file folder: the victim's next run leaves each one
// and every file in it as it was, and names it. Only a folder holding nothing
// but the new file (or nothing) is a killed run's.
TEST_F(SharedFolderTest, AFolderRenamedToAScratchNameKeepsItsFiles) {
    const std::string pdf = in_team("report.pdf");
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + " " + q("a.ppm"), as_user(kVictim)).status,
              0);
    const struct {
        const char* folder;  // the victim's, renamed by the attacker to .report.pdf.vr8pdf-new-NAME
        const char* makes;   // what the victim put in it
        const char* said;    // "" : removed as a killed run's
    } cases[] = {
        {"drafts",
         "mkdir -m 700 drafts && echo keep > drafts/chapter.txt && echo keep > "
         "drafts/report.pdf",
         "it holds chapter.txt, which vr8pdf does not put there"},
        {"papers", "mkdir -m 700 papers && echo keep > papers/a.txt && echo keep > papers/b.txt",
         "it holds a.txt and 1 more, which vr8pdf does not put there"},
        {"shared", "mkdir -m 750 shared && echo keep > shared/report.pdf",
         "others may enter it, and vr8pdf makes its folders for its own user alone"},
        {"linked", "mkdir -m 700 linked && ln -s ../report.pdf linked/report.pdf",
         "its report.pdf is not a file, and vr8pdf puts only a file there"},
        {"killed", "mkdir -m 700 killed && echo partial > killed/report.pdf", ""},
        {"blanks", "mkdir -m 700 blanks", ""},
    };
    for (const auto& c : cases) {
        const std::string scratch = std::string(".report.pdf.vr8pdf-new-") + c.folder;
        CommandResult made =
            shell_as(kVictim, "cd " + testing_support::quoted(team_) + " && " + c.makes);
        ASSERT_EQ(made.status, 0) << made.output;
        made = shell_as(kAttacker, "cd " + testing_support::quoted(team_) + " && mv " + c.folder +
                                       " " + scratch);
        ASSERT_EQ(made.status, 0) << made.output;
    }
    const std::string before = read_file(pdf);
    const CommandResult run =
        vr8pdf("-c flate --append -o " + quoted(pdf) + " " + q("a.ppm"), as_user(kVictim));
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string kept = in_team(std::string(".report.pdf.vr8pdf-new-") + c.folder);
        if (*c.said == '\0') {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
            continue;
        }
        EXPECT_TRUE(contains(run.output, "left " + kept + " alone: " + c.said)) << run.output;
        if (!std::filesystem::is_directory(kept)) {
            ADD_FAILURE() << kept << " was removed";
            continue;
        }
        for (const std::string& inside : folder_entries(kept)) {
            if (!std::filesystem::is_symlink(kept + "/" + inside)) {
                EXPECT_EQ(read_file(kept + "/" + inside), "keep\n") << inside;
            }
        }
        EXPECT_FALSE(folder_entries(kept).empty());
    }
    EXPECT_TRUE(contains(run.output, "removed the unfinished new file of an interrupted run"))
        << run.output;
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_EQ(read_file(pdf).substr(0, before.size()), before);
}

// While the victim's run stands still at its first write of the new file,
// another member of the shared folder renames the run's new-file folder away
// and puts a folder of the victim's, holding a file of the output's name, under
// its name. Whether the run puts its document in place or drops it (a bad
// input with --replace), the victim's folder and file stay, and the output is
// the run's document or what it was.
TEST_F(SharedFolderTest, AFolderSwappedInForTheNewFilesFolderKeepsItsFiles) {
    const struct {
        const char* name;
        const char* second;  // the second input
        int status;
    } cases[] = {{"put_in_place", "b.ppm", 0}, {"dropped", "bad.ppm", 1}};
    ppm("b.ppm");
    ASSERT_EQ(::chmod(file("b.ppm").c_str(), 0644), 0);
    write_file(file("bad.ppm"), "P6\n40 30\n255\nshort");
    ASSERT_EQ(::chmod(file("bad.ppm").c_str(), 0644), 0);
    const std::string signals = signal_folder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = in_team("report.pdf");
        ASSERT_EQ(
            vr8pdf("-q -c flate --replace -o " + quoted(pdf) + " " + q("a.ppm"), as_user(kVictim))
                .status,
            0);
        const std::string before = read_file(pdf);
        CommandResult made = shell_as(kVictim, "cd " + testing_support::quoted(team_) +
                                                   " && mkdir -m 700 private"
                                                   " && echo keep > private/report.pdf");
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string pause = signals + "/" + c.name;

        const command_runs::Started run = start_paused_as_victim(
            "VR8PDF_TRUNCATE_WRITING=report.pdf", pause,
            {"-c", "flate", "--replace", "-o", pdf, file("a.ppm"), file(c.second)});
        wait_until_paused(run, pause);
        ASSERT_FALSE(HasFatalFailure());
        made = shell_as(kAttacker, "cd " + testing_support::quoted(team_) +
                                       " && s=$(ls -d .report.pdf.vr8pdf-new-*)"
                                       " && mv \"$s\" moved && mv private \"$s\" && echo \"$s\"");
        write_file(pause + ".go", "");
        const int status = command_runs::wait_for(run);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string swapped = in_team(lines_of(made.output).at(0));
        const std::string said = read_file(file("run.txt"));
        EXPECT_EQ(status, c.status) << said;
        EXPECT_EQ(read_file(swapped + "/report.pdf"), "keep\n") << said;
        if (std::filesystem::is_directory(swapped))
            EXPECT_EQ(folder_entries(swapped), std::vector<std::string>{"report.pdf"});
        else
            ADD_FAILURE() << swapped << ", the victim's folder, was removed";
        EXPECT_TRUE(qpdf_check(pdf)) << said;
        if (c.status == 0)
            EXPECT_EQ(page_count(pdf), 2);
        else
            EXPECT_EQ(read_file(pdf), before);
        // The run's own folder, renamed away, holds nothing of it any more.
        EXPECT_TRUE(folder_entries(in_team("moved")).empty());
        std::filesystem::remove_all(swapped);
        std::filesystem::remove_all(in_team("moved"));
    }
}

// The victim's run makes its --each folder in the team's folder (group members
// may write it, as with umask 002) and stands still right after it looked for a
// link under an output's name; another member plants one there, to a file of
// the victim's. The write refuses the link as the look would have: the file it
// leads to keeps its bytes, the link stays, and the input fails with the reason.
TEST_F(SharedFolderTest, EachRefusesALinkPlantedAfterItsLook) {
    ppm("b.ppm");
    ASSERT_EQ(::chmod(file("b.ppm").c_str(), 0644), 0);
    const std::string signals = signal_folder();
    const std::string mine = in_team("private/notes.pdf");
    CommandResult made =
        shell_as(kVictim, "cd " + testing_support::quoted(team_) + " && mkdir -m 700 private");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(vr8pdf("-q -o " + quoted(mine) + " " + q("a.ppm"), as_user(kVictim)).status, 0);
    const std::string before = read_file(mine);
    for (const char* asked : {"--replace", "--append"}) {
        SCOPED_TRACE(asked);
        const std::string out = in_team(std::string("out") + asked);
        const std::string pause = signals + "/" + (asked + 2);
        const mode_t mask = ::umask(002);
        const command_runs::Started run =
            start_paused_as_victim("VR8PDF_TRUNCATE_LOOKING=b.pdf", pause,
                                   {"--jobs", "1", asked, "--each", out, file("b.ppm")});
        ::umask(mask);
        wait_until_paused(run, pause);
        ASSERT_FALSE(HasFatalFailure());
        made = shell_as(kAttacker,
                        "ln -s ../private/notes.pdf " + testing_support::quoted(out) + "/b.pdf");
        write_file(pause + ".go", "");
        const int status = command_runs::wait_for(run);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string said = read_file(file("run.txt"));
        EXPECT_EQ(status, 1) << said;
        EXPECT_TRUE(
            contains(said, out + "/b.pdf: a symbolic link, not followed: left alone, not written"))
            << said;
        EXPECT_EQ(read_file(mine), before) << said;
        EXPECT_EQ(std::filesystem::read_symlink(out + "/b.pdf"), "../private/notes.pdf");
        EXPECT_EQ(folder_entries(out), std::vector<std::string>{"b.pdf"});
    }
}

// A symbolic link as OUTPUT in a sticky folder that anyone may write is followed
// as the kernel's protected_symlinks rule would follow it: only when it is the
// running user's or the folder owner's. Another user's link that leads to the
// victim's thesis leaves the thesis as it was, with --replace, --append or none.
TEST_F(SharedFolderTest, ALinkInAStickyFolderIsFollowedOnlyForItsOwnerOrTheFolders) {
    const std::string home = file("home");
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kVictim, kTeam), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const std::string thesis = home + "/thesis.txt";
    ASSERT_EQ(shell_as(kVictim, "echo chapter one > " + quoted(thesis)).status, 0);
    const std::string mine = home + "/mine.pdf";
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(mine) + " " + q("a.ppm"), as_user(kVictim)).status,
              0);
    // /tmp as everyone shares it, and a sticky folder of the attacker's own.
    const std::string shared = file("sticky"), theirs = file("their-sticky");
    for (const std::string& folder : {shared, theirs}) {
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    }
    ASSERT_EQ(::chown(theirs.c_str(), kAttacker, kTeam), 0);
    const struct {
        const char* name;
        uid_t linkOwner;
        std::string folder, target, rule;
        int status;  // 0: followed
    } cases[] = {
        {"another's link, --replace", kAttacker, shared, thesis, "--replace", 2},
        {"another's link, --append", kAttacker, shared, thesis, "--append", 2},
        {"another's link, a new file", kAttacker, shared, thesis, "", 2},
        {"the victim's own link", kVictim, shared, mine, "--append", 0},
        {"the folder owner's link", kAttacker, theirs, mine, "--append", 0},
    };
    int pages = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = c.folder + "/report.pdf";
        std::filesystem::remove(link);
        const CommandResult made =
            shell_as(c.linkOwner, "ln -s " + quoted(c.target) + " " + quoted(link));
        ASSERT_EQ(made.status, 0) << made.output;
        const CommandResult run = vr8pdf(
            "-c flate " + c.rule + " -o " + quoted(link) + " " + q("a.ppm"), as_user(kVictim));
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_EQ(read_file(thesis), "chapter one\n");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        if (c.status == 0) {
            EXPECT_EQ(page_count(mine), ++pages);
        } else {
            EXPECT_TRUE(contains(run.output, "the symbolic link " + link +
                                                 " belongs to uid 65533 and lies in " + c.folder +
                                                 ", a sticky folder that anyone may write: vr8pdf "
                                                 "follows such a link only for its owner or the "
                                                 "folder's"))
                << run.output;
        }
    }
    EXPECT_EQ(folder_entries(home), (std::vector<std::string>{"mine.pdf", "thesis.txt"}));
}

TEST_F(SharedFolderTest, APlantedLockFileIsNamedWithItsOwner) {
    CommandResult made = shell_as(
        kAttacker, "cd " + testing_support::quoted(team_) +
                       " && echo mine > .new.pdf.vr8pdf-lock && chmod 644 .new.pdf.vr8pdf-lock"
                       " && ln -s elsewhere .link.pdf.vr8pdf-lock");
    ASSERT_EQ(made.status, 0) << made.output;
    struct Case {
        const char* output;
        const char* said;
    } cases[] = {
        {"new.pdf",
         ".new.pdf.vr8pdf-lock, the lock file vr8pdf takes for it, belongs to uid 65533, not to "
         "you"},
        {"link.pdf",
         ".link.pdf.vr8pdf-lock is a symbolic link of uid 65533, not a lock file of vr8pdf's"},
    };
    for (const Case& c : cases) {
        const CommandResult run =
            vr8pdf("-q -o " + quoted(in_team(c.output)) + " " + q("a.ppm"), as_user(kVictim));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(contains(run.output, c.said)) << run.output;
        EXPECT_FALSE(contains(run.output, "Permission denied")) << run.output;
        EXPECT_FALSE(file_exists(in_team(c.output)));
    }
    EXPECT_EQ(read_file(in_team(".new.pdf.vr8pdf-lock")), "mine\n");
}

struct RecordCase {
    const char* name;
    bool byAttacker;                                // the record is planted by the other user
    bool documentOfAttacker;                        // the document belongs to the other user
    std::function<std::string(RecordFields)> text;  // from a true record of the first revision
    const char* said;                               // "" : the record is acted on
};

void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.name;
}

class UndoRecords : public SharedFolderTest, public ::testing::WithParamInterface<RecordCase> {};

// A document of three revisions and a record beside it as the case makes it: a
// record is acted on (the document rolled back to its first page) only when it
// is the running user's, the document is too, and it names this very file and a
// complete revision as it recorded it; otherwise document and record are left
// as they are and the reason named.
TEST_P(UndoRecords, AreActedOnOnlyWhenOursAndAgreeingWithTheFile) {
    const RecordCase& c = GetParam();
    const std::string pdf = in_team("doc.pdf");
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + " " + q("a.ppm")).status, 0);
    const size_t firstRevision = read_file(pdf).size();
    ASSERT_EQ(vr8pdf("-q -c flate --append -o " + quoted(pdf) + " " + q("a.ppm") + " " + q("a.ppm"))
                  .status,
              0);
    if (c.documentOfAttacker) {
        ASSERT_EQ(::chown(pdf.c_str(), kAttacker, kTeam), 0);
        ASSERT_EQ(::chmod(pdf.c_str(), 0666), 0);
    }
    const std::string before = read_file(pdf);
    const std::string record = c.text(true_record(pdf, firstRevision));
    write_file(file("record.txt"), record);
    ASSERT_EQ(::chmod(file("record.txt").c_str(), 0644), 0);
    const std::string undo = in_team(".doc.pdf.vr8pdf-undo");
    const CommandResult planted =
        c.byAttacker ? shell_as(kAttacker, "cp " + q("record.txt") + " " + quoted(undo))
                     : run_command("cp " + q("record.txt") + " " + quoted(undo));
    ASSERT_EQ(planted.status, 0) << planted.output;

    const CommandResult run = vr8pdf("-c flate --append -o " + quoted(pdf) + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(qpdf_check(pdf));
    if (*c.said == '\0') {
        EXPECT_TRUE(contains(run.output, "rolled back the partial update of an interrupted run"))
            << run.output;
        EXPECT_EQ(page_count(pdf), 2);
        EXPECT_EQ(read_file(pdf).compare(0, firstRevision, before, 0, firstRevision), 0);
    } else {
        EXPECT_TRUE(
            contains(run.output, "left the undo record " + undo + " and the file as they are: "))
            << run.output;
        EXPECT_TRUE(contains(run.output, c.said)) << run.output;
        EXPECT_FALSE(contains(run.output, "rolled back")) << run.output;
        EXPECT_EQ(page_count(pdf), 4);
        EXPECT_EQ(read_file(pdf).compare(0, before.size(), before), 0) << "the document was cut";
    }
    EXPECT_EQ(folder_entries(team_), std::vector<std::string>{"doc.pdf"});
}

const RecordCase kRecordCases[] = {
    {"OursAndAgreeing", false, false, record_text, ""},
    {"EarlierFormOursAndAgreeing", false, false, earlier_record_text, ""},
    {"AnotherUsersOfLengthZero", true, false,
     [](RecordFields r) {
         r.length = 0;
         return earlier_record_text(r);
     },
     "the record belongs to uid 65533, not to you"},
    {"AnotherUsersAgreeing", true, false, record_text,
     "the record belongs to uid 65533, not to you"},
    {"OnAnotherUsersDocument", false, true, record_text,
     "the file belongs to uid 65533, not to you"},
    {"ForAnotherInode", false, false,
     [](RecordFields r) {
         ++r.inode;
         return record_text(r);
     },
     "it was made for another file"},
    {"ForAFileBornAtAnotherTime", false, false,
     [](RecordFields r) {
         ++r.born;
         return record_text(r);
     },
     "it was made for another file that had the same inode number (their birth times differ)"},
    {"ForAnotherRevision", false, false,
     [](RecordFields r) {
         ++r.tail;
         return record_text(r);
     },
     "the revision that ends there is not the one it was made for"},
    {"InsideAPage", false, false,
     [](RecordFields r) {
         r.length += 10;
         return earlier_record_text(r);
     },
     "bytes are not a complete revision of vr8pdf's"},
    {"BeyondTheEnd", false, false,
     [](RecordFields r) {
         r.length = 1u << 30;
         return earlier_record_text(r);
     },
     "the file is shorter than the 1073741824 bytes it keeps"},
};

INSTANTIATE_TEST_SUITE_P(Planted, UndoRecords, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& test) {
                             return test.param.name;
                         });

// ---- Pages of an update, and the file they go into -----------------------------

namespace {

// A run of the command in the background whose standard input is a FIFO the test
// writes, so that the run waits where the test wants it: after its earlier pages,
// reading the page that comes from standard input.
class RunFedByFifo {
public:
    RunFedByFifo(const std::string& folder, const std::string& arguments, const std::string& said)
        : fifo_(folder + "/feed"), pidFile_(folder + "/pid") {
        ::mkfifo(fifo_.c_str(), 0600);
        const std::string script = "echo $$ > " + testing_support::quoted(pidFile_) + "; exec " +
                                   quoted(command_runs::command_path()) + " " + arguments + " <" +
                                   testing_support::quoted(fifo_) + " >" + quoted(said) + " 2>&1";
        runner_ = std::thread([this, script] { status_ = run_command(script).status; });
        // Opening the writing end waits for the run to open its reading end.
        feed_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    }
    RunFedByFifo(const RunFedByFifo&) = delete;
    RunFedByFifo& operator=(const RunFedByFifo&) = delete;
    ~RunFedByFifo() {
        finish();
        std::filesystem::remove(fifo_);
        std::filesystem::remove(pidFile_);
    }
    pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(pidFile_))); }
    void feed(const std::string& bytes) {
        if (feed_ >= 0 && ::write(feed_, bytes.data(), bytes.size()) < 0)
            ADD_FAILURE() << "cannot feed the run";
    }
    // The run's exit status (128 + N for a signal N) once its input has ended.
    int finish() {
        if (feed_ >= 0) ::close(feed_);
        feed_ = -1;
        if (runner_.joinable()) runner_.join();
        return status_;
    }

private:
    std::string fifo_, pidFile_;
    std::thread runner_;
    int feed_ = -1;
    int status_ = -1;
};

}  // namespace

// Killed in the middle of its second page through one name of a document, the
// update is rolled back by a run through another name (a hard link) of it.
TEST_F(OutputTest, AKilledUpdateIsRolledBackThroughAnotherNameOfTheFile) {
    const std::string pdf = document("doc.pdf");
    ASSERT_EQ(::link(pdf.c_str(), file("other-name.pdf").c_str()), 0);
    ppm("a.ppm");
    const std::string start = read_file(pdf);
    int tried = 0;
    for (int k = 1; k < 200 && tried < 3; ++k) {
        write_file(pdf, start);  // the same file, through both names
        const CommandResult killed =
            vr8pdf("-c flate --append -o " + quoted(pdf) + " " + q("a.ppm") + " " + q("a.ppm"),
                   "VR8PDF_HOST_KILL_AT_WRITE=" + std::to_string(k), "</dev/null",
                   command_runs::faulty_command_path());
        if (killed.status == 0) break;
        const std::string undo = file(".doc.pdf.vr8pdf-undo");
        const std::string after = read_file(pdf);
        if (!file_exists(undo) || recorded_length(read_file(undo)) >= after.size() ||
            occurrences(killed.output, ": added ") != 1)
            continue;  // not in the middle of the second page
        ++tried;
        const int kept = pages_at(after, recorded_length(read_file(undo)));
        EXPECT_EQ(kept, 2) << "the page reported added is kept";
        const CommandResult next =
            vr8pdf("-c flate --append -o " + q("other-name.pdf") + " " + q("a.ppm"));
        ASSERT_EQ(next.status, 0) << "after a kill at write " << k << ": " << next.output;
        EXPECT_TRUE(contains(next.output, "rolled back the partial update of an interrupted run"))
            << next.output;
        EXPECT_EQ(page_count(pdf), 3);
        EXPECT_TRUE(qpdf_check(pdf));
        EXPECT_EQ(folder_entries(dir_.path()),
                  (std::vector<std::string>{"a.ppm", "doc.pdf", "other-name.pdf"}));
    }
    EXPECT_EQ(tried, 3) << "no kill fell in the middle of the second page";
}

// An editor saves the output as a new file renamed over it while a run adds
// pages: the run stops at its next page and says so; the new file is not touched.
TEST_F(OutputTest, AnOutputReplacedDuringARunStopsItAtTheNextPage) {
    const std::string pdf = document("doc.pdf");
    const std::string saved = document("saved-elsewhere.pdf");
    ppm("a.ppm");
    const std::string said = file("said.txt");
    std::filesystem::create_directory(file("feed"));
    RunFedByFifo run(file("feed"),
                     "-c flate --append -o " + quoted(pdf) + " " + q("a.ppm") + " - " + q("a.ppm"),
                     said);
    ASSERT_TRUE(eventually_holds(said, ": added ")) << read_file(said);
    const std::string replacement = read_file(saved);
    ASSERT_EQ(run_command("cp " + quoted(saved) + " " + q("copy.tmp") + " && mv " + q("copy.tmp") +
                          " " + quoted(pdf))
                  .status,
              0);
    run.feed(read_file(file("a.ppm")));
    EXPECT_EQ(run.finish(), 1) << read_file(said);
    const std::string message = read_file(said);
    EXPECT_TRUE(contains(message, "replaced by another program during this run")) << message;
    EXPECT_TRUE(contains(message, "standard input and the pages after it were not added"))
        << message;
    EXPECT_EQ(read_file(pdf), replacement);
    EXPECT_EQ(
        folder_entries(dir_.path()),
        (std::vector<std::string>{"a.ppm", "doc.pdf", "feed", "said.txt", "saved-elsewhere.pdf"}));
}

// What an update trusts in the last trailer must agree with the layout the plug-in
// gives every file; a trailer that disagrees is refused and the file kept.
TEST_F(OutputTest, ATrailerThatDisagreesWithTheLayoutIsRefused) {
    const std::string pdf = document("doc.pdf");
    ppm("a.ppm");
    ASSERT_EQ(vr8pdf("-q -c flate --append -o " + quoted(pdf) + " " + q("a.ppm") + " " + q("a.ppm"))
                  .status,
              0);
    const std::string three = read_file(pdf);
    auto replaced = [&three](const std::string& from, const std::string& to) {
        const size_t at = three.rfind(from);
        return at == std::string::npos ? three
                                       : three.substr(0, at) + to + three.substr(at + from.size());
    };
    struct Case {
        const char* name;
        std::string damaged;
        const char* said;
    };
    const Case cases[] = {
        {"a lower /Size", replaced("/Size 24\r", "/Size 17\r"),
         "its last trailer's /Size 17 does not match the objects of its last cross-reference "
         "section"},
        {"a /Size of a million pages", replaced("/Size 24\r", "/Size 8388600\r"),
         "its last trailer's /Size 8388600 does not match the objects of its last cross-reference "
         "section"},
        {"the section of another /Size", replaced("\r18 6\r", "\r11 6\r"),
         "its last trailer's /Size 24 does not match the objects of its last cross-reference "
         "section"},
        {"a page count the /Size does not give", replaced("/Count 3\r", "/Count 2\r"),
         "its page tree does not list the pages that its last trailer's /Size counts"},
        {"a page missing from the kids", replaced("11 0 R 18 0 R", "18 0 R 18 0 R"),
         "its page tree does not list the pages that its last trailer's /Size counts"},
        {"an entry that leads elsewhere",
         replaced(" 00000 n \rtrailer", " 00000 n \rtrailer")
             .replace(three.rfind(" 00000 n \rtrailer") - 1, 1, "0"),
         "its last cross-reference section lists objects that are not where it says"},
        {"no end-of-file line", replaced("%%EOF\r", "%%EOX\r"),
         "it does not end with the startxref and %%EOF lines of a complete revision"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.damaged, three) << c.name;
        write_file(pdf, c.damaged);
        const CommandResult run = vr8pdf("-q --append -o " + quoted(pdf) + " " + q("a.ppm"));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(
            contains(run.output, "cannot append: written by vr8pdf, but its end is damaged"))
            << run.output;
        EXPECT_TRUE(contains(run.output, c.said)) << c.name << ": " << run.output;
        EXPECT_EQ(read_file(pdf), c.damaged) << c.name;
    }
    write_file(pdf, three);
    ASSERT_EQ(vr8pdf("-q --append -o " + quoted(pdf) + " " + q("a.ppm")).status, 0);
    EXPECT_EQ(page_count(pdf), 4);
}

}  // namespace

// ---- Interruptions, standard output's temporary files, replacements -------------

// The first SIGTERM ends a run that waits for standard input (its earlier pages
// kept), and one whose standard output nobody reads, as any failure ends.
TEST_F(OutputTest, TheFirstInterruptionEndsARunBlockedOnAPipe) {
    const std::string pdf = document("doc.pdf");
    ppm("a.ppm");
    std::filesystem::create_directory(file("feed"));
    {
        RunFedByFifo run(file("feed"),
                         "-c flate --append -o " + quoted(pdf) + " " + q("a.ppm") + " -",
                         file("said.txt"));
        ASSERT_TRUE(eventually_holds(file("said.txt"), ": added ")) << read_file(file("said.txt"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        // The run must end while its input is still open.
        ASSERT_TRUE(eventually_holds(file("said.txt"), "interrupted"))
            << read_file(file("said.txt"));
        EXPECT_EQ(run.finish(), 1);
    }
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_TRUE(qpdf_check(pdf));

    // A page larger than a pipe holds, to a pipe that nobody reads.
    write_noise_ppm(file("noise.ppm"), 400, 300, 4);
    const std::string stalled = file("stalled");
    ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
    const std::string tmp = file("tmp");
    std::filesystem::create_directory(tmp);
    const std::string script = "exec " + quoted(command_runs::command_path()) +
                               " -c flate --zip-level none -o - " + q("noise.ppm") + " >" +
                               quoted(stalled) + " 2>" + q("stalled.txt");
    std::thread runner([&] {
        run_command("{ echo $$ > " + q("stalled.pid") + "; TMPDIR=" + quoted(tmp) + " " + script +
                    "; }");
    });
    // The shell's redirection waits for this reader, which never reads.
    const int held = ::open(stalled.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(eventually_holds(file("stalled.pid"), "\n"));
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(file("stalled.pid"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually_holds(file("stalled.txt"), "interrupted"))
        << read_file(file("stalled.txt"));
    ::close(held);
    runner.join();
    EXPECT_TRUE(contains(read_file(file("stalled.txt")), "cannot write to standard output"))
        << read_file(file("stalled.txt"));
    EXPECT_TRUE(folder_entries(tmp).empty());

    // A FIFO as an input, which no program writes: opening it waits.
    const std::string fifo = file("input-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const command_runs::Started waiting =
        command_runs::start_vr8pdf({"-o", file("new.pdf"), fifo}, file("fifo.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(waiting.pid, SIGTERM), 0);
    EXPECT_TRUE(eventually_holds(file("fifo.txt"), "interrupted")) << read_file(file("fifo.txt"));
    EXPECT_EQ(command_runs::wait_for(waiting), 1);
    EXPECT_FALSE(file_exists(file("new.pdf")));
}

// A run killed while it writes standard output leaves its temporary folder; the
// next run removes it, and only folders like it: not a running one's, not
// another user's, not a link planted under such a name.
TEST_F(SharedFolderTest, AKilledRunsTemporaryFolderIsRemovedByTheNextOne) {
    // The temporary folder that several users share.
    const std::string tmp = file("tmp");
    std::filesystem::create_directory(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    const CommandResult killed = vr8pdf(
        "-c flate -o - " + q("a.ppm"), "TMPDIR=" + quoted(tmp) + " VR8PDF_HOST_KILL_AT_WRITE=5",
        "</dev/null >/dev/null", command_runs::faulty_command_path());
    ASSERT_EQ(killed.status, -1) << killed.output;
    const std::vector<std::string> left = folder_entries(tmp);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].rfind("vr8pdf-stdout-", 0), 0u) << left[0];

    // A process that has ended, for the names of others' folders.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string deadName = "vr8pdf-stdout-" + std::to_string(gone) + "-";
    std::filesystem::create_directory(file("precious"));
    write_file(file("precious/notes.txt"), "keep\n");
    CommandResult made = shell_as(
        kAttacker, "cd " + quoted(tmp) + " && mkdir " + deadName + "THEIRS && echo theirs > " +
                       deadName + "THEIRS/output.pdf && ln -s " + quoted(file("precious")) + " " +
                       deadName + "LINKED");
    ASSERT_EQ(made.status, 0) << made.output;
    // One of a running run (this test's process), one that is locked.
    const std::string running = tmp + "/vr8pdf-stdout-" + std::to_string(::getpid()) + "-ALIVE1";
    std::filesystem::create_directory(running);
    const std::string locked = tmp + "/" + deadName + "LOCKED";
    std::filesystem::create_directory(locked);
    HeldLock lock(locked);
    ASSERT_TRUE(lock.locked());
    // The user's own folder under such a name, holding what vr8pdf never puts there.
    const std::string mine = tmp + "/" + deadName + "NOTES1";
    std::filesystem::create_directory(mine);
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    write_file(mine + "/notes.txt", "keep\n");

    const CommandResult next = vr8pdf("-c flate -o - " + q("a.ppm"), "TMPDIR=" + quoted(tmp),
                                      "</dev/null >" + q("out.pdf"));
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(page_count(file("out.pdf")), 1);
    std::vector<std::string> kept{deadName + "LINKED", deadName + "LOCKED", deadName + "NOTES1",
                                  deadName + "THEIRS",
                                  "vr8pdf-stdout-" + std::to_string(::getpid()) + "-ALIVE1"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(folder_entries(tmp), kept);
    EXPECT_EQ(read_file(tmp + "/" + deadName + "THEIRS/output.pdf"), "theirs\n");
    EXPECT_EQ(read_file(mine + "/notes.txt"), "keep\n");
    EXPECT_EQ(read_file(file("precious/notes.txt")), "keep\n");
}

// --replace gives the new file the old one's owner, group and mode; another name
// of the old file keeps the old content.
TEST_F(SharedFolderTest, AReplacementKeepsTheOwnerGroupAndMode) {
    const std::string pdf = in_team("doc.pdf");
    ASSERT_EQ(vr8pdf("-q -c flate -o " + quoted(pdf) + " " + q("a.ppm"), as_user(kAttacker)).status,
              0);
    ASSERT_EQ(::chmod(pdf.c_str(), 0640), 0);
    ASSERT_EQ(::link(pdf.c_str(), in_team("link.pdf").c_str()), 0);
    const std::string old = read_file(pdf);
    const CommandResult run =
        vr8pdf("-q -c flate --replace -o " + quoted(pdf) + " " + q("a.ppm") + " " + q("a.ppm"));
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat status {};
    ASSERT_EQ(::stat(pdf.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kAttacker);
    EXPECT_EQ(status.st_gid, kTeam);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(page_count(pdf), 2);
    EXPECT_EQ(read_file(in_team("link.pdf")), old);
    EXPECT_TRUE(contains(vr8pdf("--help").output,
                         "another name of the old file (a hard link) keeps the old content"));
}
