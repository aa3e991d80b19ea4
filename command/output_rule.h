// The command's rule about an existing output: it is only changed when asked,
// and never when it is one of the inputs.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "command/settings.h"

namespace command {

// The output as a usage check finds it before anything is read or asked for:
// empty when `output` may be written with the settings' rule, else the message
// of a usage error (an existing output without --append or --replace, a folder,
// a FIFO, a device).
std::string check_output_rule(const std::string& output, const Settings& settings);

// The input that is the file `output` (open or named: standard input counts
// too), or null. Writing it would put the PDF over the picture while it is read.
const std::string* input_that_is(const struct stat& output, const std::vector<std::string>& inputs);

}  // namespace command
