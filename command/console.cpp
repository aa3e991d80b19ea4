// Messages and the progress bar. Lines of several threads never interleave, and a
// message first wipes the bar so that it is not left half drawn.
#include <cstdio>

#include "command/console.h"

namespace command {
namespace {

constexpr size_t kBarWidth = 30;
constexpr size_t kLabelWidth = 36;

std::string fitted_label(const std::string& label) {
    if (label.size() <= kLabelWidth) return label + std::string(kLabelWidth - label.size(), ' ');
    // Keep the end of a long path: the file name is what tells inputs apart.
    return "..." + label.substr(label.size() - (kLabelWidth - 3));
}

}  // namespace

// Messages and the bar go to the terminal: when a write to it fails there is no
// one left to tell, and the export goes on.
void Console::clear_bar_locked() {
    if (!barShown_) return;
    (void)std::fputs("\r\033[K", stderr);
    (void)std::fflush(stderr);
    barShown_ = false;
}

bool Console::to_sink(LineKind kind, const std::string& line) {
    if (!sink_) return false;
    sink_(kind, line);
    return true;
}

void Console::info(const std::string& line) {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (to_sink(LineKind::Info, line)) return;
    clear_bar_locked();
    FILE* stream = infoToStandardError_ ? stderr : stdout;
    (void)std::fprintf(stream, "%s\n", line.c_str());
    (void)std::fflush(stream);
}

void Console::notice(const std::string& line) {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (to_sink(LineKind::Notice, line)) return;
    clear_bar_locked();
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "vr8pdf: %s\n", line.c_str());
    (void)std::fflush(stderr);
}

void Console::error(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (to_sink(LineKind::Error, line)) return;
    clear_bar_locked();
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "vr8pdf: %s\n", line.c_str());
    (void)std::fflush(stderr);
}

void Console::progress(const std::string& label, unsigned percent) {
    if (!showProgress_) return;
    if (percent > 100) percent = 100;
    std::lock_guard<std::mutex> lock(mutex_);
    if (barShown_ && percent == barPercent_ && label == barLabel_) return;
    const size_t filled = kBarWidth * percent / 100;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
    (void)std::fprintf(stderr, "\r%s [%s] %3u%%\033[K", fitted_label(label).c_str(), bar.c_str(),
                       percent);
    (void)std::fflush(stderr);
    barShown_ = true;
    barLabel_ = label;
    barPercent_ = percent;
}

void Console::end_progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_bar_locked();
}

}  // namespace command
