// What ends a run early without losing its output: a signal only raises a flag
// that exports look at between blocks.
#pragma once

namespace command {

// SIGINT, SIGTERM and SIGHUP only raise a flag; exports check it between blocks
// so that an interrupted run still restores its output. `restartCalls` false lets
// a blocking call (the password prompt, a read of a pipe, the open of a FIFO)
// return at once, failing with EINTR. SIGPIPE (a closed
// standard error or output) and SIGXFSZ (a file size limit) are ignored: the
// write that meets them fails with its reason instead of ending the process in
// the middle of an update.
void catch_interruptions(bool restartCalls);
bool interrupted();

}  // namespace command
