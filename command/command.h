// The pieces of the vr8pdf command: what the command line asks for, the
// passwords, what the user sees, the output file (one writer at a time, what
// undoes an interrupted update, what the file already is), and the export of
// pages through the plug-in with the recovery of the output when an export fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command_geometry.h"
#include "core/option_limits.h"
#include "host/host.h"
#include "readers/image_reader.h"

namespace command {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The name that stands for standard input (INPUT) and standard output (-o).
inline constexpr const char* kStandardStream = "-";

// ---- The command line ---------------------------------------------------------

enum class ProgressMode { Auto, On, Off };
// Auto: the rows of 24-bit pages and of 8-bit gray pages; an 8-bit page of any
// other colour table keeps its rows (filters make dithered index bytes larger).
enum class RowFilter { Auto, On, Off };
enum class Action { Run, Help, Version };

struct InfoText {
    std::string key;  // the plug-in's option key
    std::string text;
};

struct Settings {
    Action action = Action::Run;
    std::string output;         // -o; "-": standard output
    std::string eachDirectory;  // --each
    std::vector<std::string> inputs;  // "-": standard input
    bool append = false;
    bool replace = false;
    bool noWait = false;
    unsigned jobs = 0;  // 0: one per core
    bool jobsGiven = false;
    // Flate on this many threads ("FLATE_THREADS"); 0 until chosen: the cores
    // the command may use, or 1 when several jobs run at once.
    unsigned flateThreads = 0;
    bool fastDeflate = false;  // --fast-deflate: "FLATE_FAST"

    // The plug-in's option texts and numbers; empty or absent: its default.
    std::string compress;
    RowFilter pngFilter = RowFilter::Auto;  // libpng filters the rows of Flate pages
    std::optional<uint32_t> zipLevel;
    std::string zipText;
    std::optional<uint32_t> quality;
    std::string dctMethod;

    int encryptBits = 0;  // 0, 40, 128 or 256 (AES-256)
    bool encryptBitsGiven = false;  // --encrypt BITS; --encrypt alone: AES-256, or an update's own
    std::string ownerPasswordFile;
    std::string userPasswordFile;
    bool noPrint = false, noModify = false, noCopy = false, noAnnotate = false;

    std::vector<InfoText> infoTexts;  // in PDFDocEncoding
    bool creationDate = false;
    int32_t pixelsPerMeter = 0;  // 0: the input's resolution
    PageRequest page;            // paper size, fitting, margins, turn
    bool fitGiven = false;
    bool keepColors = false;     // no conversion of ICC-tagged and CMYK inputs to sRGB, no profile
    bool toSrgb = false;         // ICC-tagged inputs converted to sRGB instead of keeping their profile

    ProgressMode progress = ProgressMode::Auto;
    bool quiet = false;
};

// False with a one-line message for a usage error.
bool parse_arguments(const std::vector<std::string>& arguments, Settings& settings,
                     std::string& error);
std::string help_text(const std::string& installedPlugin);

// Dots per inch as the bitmap header's pixels per metre, rounded.
int32_t pixels_per_meter(uint32_t dotsPerInch);

// A UTF-8 text in PDFDocEncoding, the encoding of the plug-in's byte strings in
// the document information; false with a message naming the first character
// that has no place there, or the first byte that is not UTF-8.
bool to_pdf_doc_encoding(std::string_view utf8, std::string& encoded, std::string& error);

// How an input or output is named in messages ("standard input" for "-").
std::string input_label(const std::string& input);

// ---- Passwords ----------------------------------------------------------------

// Zeroed when dropped, so the passwords do not linger in freed memory.
struct Passwords {
    std::string owner;
    std::string user;
    bool ownerGiven = false, userGiven = false;  // for the environment's variables
    Passwords();
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;
    ~Passwords();
};

// Keeps a crash of the command from writing its memory, passwords included, to a
// core file, and from being read by a debugger of the same user.
void disable_core_dumps();

// Takes VR8PDF_OWNER_PASSWORD and VR8PDF_USER_PASSWORD out of the environment:
// their values go to `fromEnvironment`, and their bytes in the process's
// environment (what /proc shows of it included) are wiped.
void take_password_variables(Passwords& fromEnvironment);

enum class PasswordOutcome { Ready, UsageError, Interrupted };

// The passwords that --encrypt needs: from the password files, else from the
// variables taken out of the environment, else asked for on the terminal.
PasswordOutcome gather_passwords(const Settings& settings, const Passwords& fromEnvironment,
                                 Passwords& passwords, std::string& error);

// What one page needs beyond the run's settings.
struct PageOptions {
    const char* compress = nullptr;  // a "PDF_COMPRESS" text instead of the run's
    std::optional<uint32_t> quality;  // "LOSSY_QUALITY" instead of the run's
    bool grayIndexRows = false;       // "COLORTYPE" 0: libpng filters an 8-bit page's index bytes
    int encryptBits = 0;              // the strength of an update's file instead of the run's
};

// The plug-in's export options for `settings` and one page.
void build_options(const Settings& settings, const Passwords& passwords, const PageOptions& page,
                   host::Options& options);

// ---- Interruption -------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP only raise a flag; exports check it between blocks
// so that an interrupted run still restores its output. `restartCalls` false lets
// a blocking call (the password prompt, a read of a pipe, the open of a FIFO)
// return at once, failing with EINTR. SIGPIPE (a closed
// standard error or output) and SIGXFSZ (a file size limit) are ignored: the
// write that meets them fails with its reason instead of ending the process in
// the middle of an update.
void catch_interruptions(bool restartCalls);
bool interrupted();

// ---- What the user sees -------------------------------------------------------

// Messages and the progress bar, safe to use from several threads. Errors,
// notices and the bar go to standard error, the lines of written pages to
// standard output (to standard error too when the PDF goes to standard output).
class Console {
public:
    Console(bool quiet, bool showProgress, bool infoToStandardError = false)
        : quiet_(quiet), showProgress_(showProgress), infoToStandardError_(infoToStandardError) {}
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void info(const std::string& line);
    // What the user should know though nothing failed (waiting for another run,
    // a roll-back); left out with --quiet.
    void notice(const std::string& line);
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
    bool infoToStandardError_;
    bool barShown_ = false;
    std::string barLabel_;
    unsigned barPercent_ = 0;
};

// ---- The output file ----------------------------------------------------------

// What an existing output holds, as far as its head and its last 200 bytes tell.
enum class OutputKind {
    Absent,
    Empty,       // counts as absent
    Ours,        // written by the plug-in, with an end that an update can follow
    Damaged,     // written by the plug-in, but its end is not a complete revision
    Foreign,     // a PDF of another program
    NotPdf,
    Unreadable,  // cannot be read at all
};

struct OutputFacts {
    OutputKind kind = OutputKind::Absent;
    uint64_t size = 0;
    uint32_t pages = 0;     // Ours: from the last trailer's /Size
    bool encrypted = false;  // Ours
    uint32_t keyBits = 0;    // Ours and encrypted: 40, 128 or 256 (AES), 0 when not found
    std::string detail;      // Damaged, Unreadable: what is wrong
};

// Reads the head and tail of the regular file open as `fd`.
OutputFacts read_output_facts(int fd);
// The same for the file as it was when it was `end` bytes long: Ours when a
// complete revision of the plug-in's ends there.
OutputFacts read_revision_facts(int fd, uint64_t end);
// "a PDF of 3 pages written by vr8pdf", "not a PDF", ...
std::string describe_output(const OutputFacts& facts);
// Why the plug-in will refuse to append to `facts` with `settings`; empty when
// nothing the command can see stands in the way.
std::string append_obstacle(const OutputFacts& facts, const Settings& settings);

// The output as a usage check finds it before anything is read or asked for:
// empty when `output` may be written with the settings' rule, else the message
// of a usage error (an existing output without --append or --replace, a folder,
// a FIFO, a device).
std::string check_output_rule(const std::string& output, const Settings& settings);

// ---- Exports ------------------------------------------------------------------

struct ExportContext {
    const host::Plugin* plugin = nullptr;
    const Passwords* passwords = nullptr;
    const Settings* settings = nullptr;
    Console* console = nullptr;
    bool pageProgress = false;  // a bar per page (off when several jobs run)
};

enum class DocumentResult { Written, Failed, UsageError };

// Writes every page of `inputs` into `output`, under the output's lock: into a
// new file renamed into place once complete (a new output, or --replace), or
// appended to it (--append), after rolling back what an interrupted run left.
// Written when every page was written; every failure was reported on one line.
DocumentResult write_document(const ExportContext& context, const std::string& output,
                              const std::vector<std::string>& inputs);

// The output that --each gives `input` in `directory`.
std::string each_output_name(const std::string& directory, const std::string& input);

}  // namespace command
