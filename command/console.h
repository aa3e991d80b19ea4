// What the user sees: messages and the progress bar.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace command {

enum class LineKind { Info, Notice, Error };

// Takes every line instead of the standard streams: the line as printed,
// without the "vr8pdf: " that starts notices and errors there. Called under the
// console's lock, one line at a time; it must not write to the same console.
using LineSink = std::function<void(LineKind kind, const std::string& line)>;

// Messages and the progress bar, safe to use from several threads. Errors,
// notices and the bar go to standard error, the lines of written pages to
// standard output (to standard error too when the PDF goes to standard output);
// or every line to a sink, without a bar.
class Console {
public:
    Console(bool quiet, bool showProgress, bool infoToStandardError = false)
        : quiet_(quiet), showProgress_(showProgress), infoToStandardError_(infoToStandardError) {}
    Console(bool quiet, LineSink sink)
        : sink_(std::move(sink)), quiet_(quiet), showProgress_(false) {}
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
    // True when the sink took the line.
    bool to_sink(LineKind kind, const std::string& line);

    std::mutex mutex_;
    LineSink sink_;
    bool quiet_;
    bool showProgress_;
    bool infoToStandardError_ = false;
    bool barShown_ = false;
    std::string barLabel_;
    unsigned barPercent_ = 0;
};

}  // namespace command
