#include <sched.h>

#include <algorithm>
#include <thread>

#include "command/cores.h"
#include "command/settings.h"
#include "vr8pdf/limits.h"

namespace command {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned job_count(const Settings& settings) {
    unsigned jobs = settings.jobs;
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    return std::min<unsigned>(jobs, static_cast<unsigned>(settings.inputs.size()));
}

// Jobs that run side by side already share the cores among them.
unsigned flate_thread_count(const Settings& settings) {
    if (settings.flateThreads != 0) return settings.flateThreads;
    if (!settings.eachDirectory.empty() && job_count(settings) > 1) return 1;
    return std::min<unsigned>(usable_cores(), kMaxFlateThreads);
}

}  // namespace command
