// Wall time, processor time and resident memory, of this process or of a
// command it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

double wall_seconds();     // a monotonic clock
double process_seconds();  // processor time of this process, all threads

struct ResidentMemory {
    int64_t currentKiB = -1;  // VmRSS
    int64_t peakKiB = -1;     // VmHWM
};
ResidentMemory resident_memory();

// Starts the peak over at the current size (Linux's clear_refs "5"), so that
// the peak read afterwards belongs to what ran in between. False where the
// kernel does not allow it; the peak is then the process's whole life.
bool restart_peak_memory();

struct CommandCost {
    bool started = false;
    int exitStatus = -1;  // -1 when killed by a signal
    double wallSeconds = 0;
    double cpuSeconds = 0;  // user + system of the command and what it waited for
    int64_t peakKiB = 0;    // the command's largest resident size
};

// Runs argv[0] (looked up in PATH) with the remaining words, waits for it and
// reads its resource use. Standard input and output are /dev/null; standard
// error stays.
CommandCost run_command(const std::vector<std::string>& argv);

}  // namespace bench
