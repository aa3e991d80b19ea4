// What the user sees: messages and the progress bar.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace command {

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

}  // namespace command
