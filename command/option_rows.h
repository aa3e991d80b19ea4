// The rows of the option table: each option's names, its line of help, and what
// its value does to the settings. The parser reads them; the help and every other
// front see them through option_table() (option_table.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "command/settings.h"

namespace command {

using Apply = bool (*)(Settings& settings, std::string_view value, std::string& error);

struct OptionDefinition {
    const char* section;  // printed above the first option of a section
    char shortName;       // 0: none
    const char* longName;
    const char* valueName;  // null: takes no value
    const char* help;
    Apply apply;
};

// Every option, in the order of the help text.
std::span<const OptionDefinition> option_definitions();

// An option whose value may be left out (--encrypt): the next argument is its
// value only when it is one of its words.
bool takes_optional_value(const OptionDefinition& definition);
bool is_encrypt_strength(const std::string& argument);

}  // namespace command
