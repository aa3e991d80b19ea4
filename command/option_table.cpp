// The command line of vr8pdf: one table of options (option_rows.cpp) drives both
// the parser here and the help text, so that every option has exactly one line
// of help.
#include "command/option_table.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "command/option_rows.h"
#include "command/option_words.h"

namespace command {
namespace {

const OptionDefinition* find_long(std::string_view name) {
    for (const OptionDefinition& definition : option_definitions())
        if (name == definition.longName) return &definition;
    return nullptr;
}

const OptionDefinition* find_short(char name) {
    for (const OptionDefinition& definition : option_definitions())
        if (definition.shortName != 0 && definition.shortName == name) return &definition;
    return nullptr;
}

std::string display_name(const OptionDefinition& definition) {
    return std::string("--") + definition.longName;
}

// An unknown option is named without anything after '=', which could be a password.
std::string unknown_option_error(std::string_view argument) {
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name.find("password") != std::string_view::npos)
        return "passwords are never taken on the command line: use --owner-password-file, "
               "--user-password-file or the VR8PDF_OWNER_PASSWORD / VR8PDF_USER_PASSWORD variables";
    return "unknown option " + std::string(name);
}

bool check_combination(const Settings& s, std::string& error) {
    if (s.action != Action::Run) return true;
    if (s.inputs.empty()) {
        error = "no INPUT given";
        return false;
    }
    if (s.output.empty() == s.eachDirectory.empty()) {
        error = s.output.empty() ? "give -o OUTPUT.pdf or --each DIR"
                                 : "-o and --each exclude each other";
        return false;
    }
    if (s.append && s.replace) {
        error = "--append and --replace exclude each other";
        return false;
    }
    if (s.skipExisting && (s.append || s.replace)) {
        error = s.append ? "--skip-existing and --append exclude each other"
                         : "--skip-existing and --replace exclude each other";
        return false;
    }
    if (s.output == kStandardStream) {
        if (s.append || s.replace || s.skipExisting) {
            error =
                "-o - writes a new PDF to standard output: it takes neither --append, "
                "--replace nor --skip-existing";
            return false;
        }
        if (isatty(STDOUT_FILENO)) {
            error = "-o - would write the PDF to the terminal: redirect standard output";
            return false;
        }
    }
    const long fromStandardInput = std::count(s.inputs.begin(), s.inputs.end(), kStandardStream);
    if (fromStandardInput > 1) {
        error = "standard input (-) can be read only once";
        return false;
    }
    if (fromStandardInput == 1 &&
        (s.ownerPasswordFile == kStandardStream || s.userPasswordFile == kStandardStream)) {
        error = "standard input cannot bring both an image and a password";
        return false;
    }
    if (s.jobsGiven && s.eachDirectory.empty()) {
        error = "--jobs only applies with --each (the pages of one file are written in order)";
        return false;
    }
    const bool securityDetail = !s.ownerPasswordFile.empty() || !s.userPasswordFile.empty() ||
                                s.noPrint || s.noModify || s.noCopy || s.noAnnotate;
    if (securityDetail && s.encryptBits == 0) {
        error = "password files and --no-print/--no-modify/--no-copy/--no-annotate need --encrypt";
        return false;
    }
    if (s.ownerPasswordFile == "-" && s.userPasswordFile == "-") {
        error = "only one password can come from standard input";
        return false;
    }
    if (s.fitGiven && s.page.paperWidth == 0 && s.page.paperHeight == 0) {
        error = "--fit needs --page-size: without it the page is the picture's size";
        return false;
    }
    if (!check_page_request(s.page, error)) return false;
    if (!s.eachDirectory.empty()) {
        std::set<std::string> names;
        for (const std::string& input : s.inputs) {
            const std::string name = each_output_name(s.eachDirectory, input);
            if (!names.insert(name).second) {
                error = "--each: two inputs would both be written to " + name;
                return false;
            }
        }
    }
    return true;
}

bool apply_option(const OptionDefinition& definition, Settings& settings, const std::string* value,
                  std::string& error) {
    if (definition.valueName != nullptr && value == nullptr) {
        error = display_name(definition) + " needs " + definition.valueName;
        return false;
    }
    if (definition.valueName == nullptr && value != nullptr) {
        error = display_name(definition) + " takes no value";
        return false;
    }
    return definition.apply(
        settings, value != nullptr ? std::string_view(*value) : std::string_view(), error);
}

}  // namespace

std::vector<OptionEntry> option_table() {
    std::vector<OptionEntry> entries;
    for (const OptionDefinition& definition : option_definitions())
        entries.push_back({definition.section, definition.shortName, definition.longName,
                           definition.valueName, takes_optional_value(definition),
                           definition.help});
    return entries;
}

bool parse_arguments(const std::vector<std::string>& arguments, Settings& settings,
                     std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            settings.inputs.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDefinition* definition = nullptr;
        std::string value;
        bool hasValue = false;
        if (argument[1] == '-') {
            const size_t equals = argument.find('=');
            definition = find_long(std::string_view(argument).substr(
                2, equals == std::string::npos ? std::string::npos : equals - 2));
            if (definition != nullptr && equals != std::string::npos) {
                value = argument.substr(equals + 1);
                hasValue = true;
            }
        } else {
            definition = find_short(argument[1]);
            if (definition != nullptr && argument.size() > 2) {
                if (definition->valueName == nullptr)
                    definition = nullptr;  // no bundled flags
                else {
                    value = argument.substr(2);
                    hasValue = true;
                }
            }
        }
        if (definition == nullptr) {
            error = unknown_option_error(argument);
            return false;
        }
        if (takes_optional_value(*definition) && !hasValue) {
            if (i + 1 < arguments.size() && is_encrypt_strength(arguments[i + 1]))
                value = arguments[++i];
            hasValue = true;
        }
        if (definition->valueName != nullptr && !hasValue) {
            if (i + 1 >= arguments.size()) {
                error = display_name(*definition) + " needs " + definition->valueName;
                return false;
            }
            value = arguments[++i];
            hasValue = true;
        }
        if (!apply_option(*definition, settings, hasValue ? &value : nullptr, error)) return false;
    }
    return check_combination(settings, error);
}

}  // namespace command
