// The command line: one table of options drives the parser and the help text,
// and tells other fronts which words the parser takes, so that every front
// speaks the same options.
#pragma once

#include <string>
#include <vector>

#include "command/settings.h"

namespace command {

// One option as the table holds it.
struct OptionEntry {
    const char* section;    // the help's heading above the first option of a section; null: none
    char shortName;         // 0: none
    const char* longName;   // without the leading "--"
    const char* valueName;  // null: takes no value; "[BITS]": a value that may be left out
    bool optionalValue;     // the next word is its value only when it is one of its words
    const char* help;
};

// Every option, in the order of the help text.
std::vector<OptionEntry> option_table();

// False with a one-line message for a usage error.
bool parse_arguments(const std::vector<std::string>& arguments, Settings& settings,
                     std::string& error);

}  // namespace command
