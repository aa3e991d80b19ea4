// The processors a run takes: for --each jobs and for Flate threads.
#pragma once

#include "command/settings.h"

namespace command {

// The processors this process may run on (its affinity mask), else those the
// system has.
unsigned usable_cores();
// The inputs --each converts at once.
unsigned job_count(const Settings& settings);
// What Settings::flateThreads becomes when the command line leaves it 0: the
// usable cores, or 1 when several --each jobs run at once. A front that leaves
// it 0 gets the plug-in's own single-threaded coding instead, other bytes.
unsigned flate_thread_count(const Settings& settings);

}  // namespace command
