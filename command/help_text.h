// The help of the vr8pdf command: its usage, a line for every option of the
// table, and what the options do together.
#pragma once

#include <string>

namespace command {

// `installedPlugin`: where the program looks for the plug-in when no variable
// names it.
std::string help_text(const std::string& installedPlugin);

}  // namespace command
