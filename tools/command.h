// The pieces of the vr8pdf command: what the command line asks for, the
// passwords, what the user sees, and the export of pages through the plug-in with
// the recovery of the output when an export fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "tools/image_reader.h"

namespace command {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The plug-in keeps passwords of at most this many characters.
constexpr size_t kMaxPasswordLength = 32;
// The plug-in keeps document information texts of 2 to 511 bytes.
constexpr size_t kMinInfoTextLength = 2;
constexpr size_t kMaxInfoTextLength = 511;
// The most threads the plug-in codes Flate on.
constexpr unsigned kMaxFlateThreads = 64;

// ---- The command line ---------------------------------------------------------

enum class ProgressMode { Auto, On, Off };
enum class Action { Run, Help, Version };

struct InfoText {
    std::string key;  // the plug-in's option key
    std::string text;
};

struct Settings {
    Action action = Action::Run;
    std::string output;         // -o
    std::string eachDirectory;  // --each
    std::vector<std::string> inputs;
    bool replace = false;
    unsigned jobs = 0;  // 0: one per core
    bool jobsGiven = false;
    // Flate on this many threads ("FLATE_THREADS"); 0 until chosen: the cores
    // the command may use, or 1 when several jobs run at once.
    unsigned flateThreads = 0;

    // The plug-in's option texts and numbers; empty or absent: its default.
    std::string compress;
    std::string pngFilter;
    std::optional<uint32_t> zipLevel;
    std::string zipText;
    std::optional<uint32_t> quality;
    std::string dctMethod;

    int encryptBits = 0;  // 0, 40 or 128
    std::string ownerPasswordFile;
    std::string userPasswordFile;
    bool noPrint = false, noModify = false, noCopy = false, noAnnotate = false;

    std::vector<InfoText> infoTexts;
    bool creationDate = false;
    int32_t pixelsPerMeter = 0;  // 0: the input's resolution

    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
};

// False with a one-line message for a usage error.
bool parse_arguments(const std::vector<std::string>& arguments, Settings& settings,
                     std::string& error);
std::string help_text(const std::string& installedPlugin);

// Dots per inch as the bitmap header's pixels per metre, rounded.
int32_t pixels_per_meter(uint32_t dotsPerInch);

// ---- Passwords ----------------------------------------------------------------

// Zeroed when dropped, so the passwords do not linger in freed memory.
struct Passwords {
    std::string owner;
    std::string user;
    Passwords() = default;
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;
    ~Passwords();
};

enum class PasswordOutcome { Ready, UsageError, Interrupted };

// The passwords that --encrypt needs: from the password files, else from
// VR8PDF_OWNER_PASSWORD / VR8PDF_USER_PASSWORD, else asked for on the terminal.
PasswordOutcome gather_passwords(const Settings& settings, Passwords& passwords,
                                 std::string& error);

// The plug-in's export options for `settings`.
void build_options(const Settings& settings, const Passwords& passwords, host::Options& options);

// ---- Interruption -------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP only raise a flag; exports check it between blocks
// so that an interrupted run still restores its output. `restartCalls` false lets
// a blocking read (the password prompt) return at once.
void catch_interruptions(bool restartCalls);
bool interrupted();

// ---- What the user sees -------------------------------------------------------

// Messages and the progress bar, safe to use from several threads. Errors and the
// bar go to standard error, progress lines of written pages to standard output.
class Console {
public:
    Console(bool quiet, bool showProgress) : quiet_(quiet), showProgress_(showProgress) {}
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void info(const std::string& line);
    void error(const std::string& line);
    bool progress_shown() const { return showProgress_; }
    // Draws `label` with `percent` (0 to 100); redraws only when something changed.
    void progress(const std::string& label, unsigned percent);
    void end_progress();

private:
    void clear_bar_locked();

    std::mutex mutex_;
    bool quiet_;
    bool showProgress_;
    bool barShown_ = false;
    std::string barLabel_;
    unsigned barPercent_ = 0;
};

// ---- Exports ------------------------------------------------------------------

struct ExportContext {
    const host::Plugin* plugin = nullptr;
    const host::Options* options = nullptr;
    const Settings* settings = nullptr;
    Console* console = nullptr;
    bool pageProgress = false;  // a bar per page (off when several jobs run)
};

// Writes every page of `inputs` into `output` (appended when it exists, or, with
// settings.replace, into a new file that replaces it once complete). True when
// every page was written; every failure was reported on one line.
bool write_document(const ExportContext& context, const std::string& output,
                    const std::vector<std::string>& inputs);

// The output that --each gives `input` in `directory`.
std::string each_output_name(const std::string& directory, const std::string& input);

}  // namespace command
