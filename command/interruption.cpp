#include "command/interruption.h"

#include <atomic>
#include <csignal>

namespace command {
namespace {

std::atomic<int> interruption{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void note_interruption(int) {
    interruption.store(1);
}

}  // namespace

void catch_interruptions(bool restartCalls) {
    struct sigaction action {};
    action.sa_handler = note_interruption;
    sigemptyset(&action.sa_mask);
    // A second signal ends the process at once, for a user who does not want to wait.
    action.sa_flags = SA_RESETHAND | (restartCalls ? SA_RESTART : 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : {SIGPIPE, SIGXFSZ}) sigaction(signal, &ignore, nullptr);
}

bool interrupted() {
    return interruption.load() != 0;
}

}  // namespace command
