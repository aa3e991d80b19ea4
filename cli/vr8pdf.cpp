// vr8pdf: image files in, PDF pages out, through the VR8PDF.del plug-in loaded as
// a host loads it.
//
//   vr8pdf [OPTIONS] [--append | --replace] -o OUTPUT.pdf INPUT...
//   vr8pdf [OPTIONS] --each DIR INPUT...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "command/help_text.h"
#include "command/interruption.h"
#include "command/job.h"
#include "command/output_file.h"
#include "command/passwords.h"
#include "command/settings.h"

#ifndef VR8PDF_COMMAND_VERSION
#define VR8PDF_COMMAND_VERSION "unknown"
#endif

namespace {

using command::Settings;

std::string executable_folder() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
    path.resize(static_cast<size_t>(length));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Where an install puts the plug-in, from the command's folder (PREFIX/bin to
// PREFIX/lib/vr8pdf), so that any prefix works.
std::string installed_plugin(const std::string& folder) {
    return (folder.empty() ? std::string(".") : folder) + "/../lib/vr8pdf/VR8PDF.del";
}

// VR8PDF_PLUGIN, else the plug-in beside this program (a build folder), else
// where an install beside it puts it.
std::string plugin_path(const std::string& folder) {
    const char* fromEnvironment = std::getenv("VR8PDF_PLUGIN");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    if (!folder.empty()) {
        std::string beside = folder + "/VR8PDF.del";
        if (::access(beside.c_str(), F_OK) == 0) return beside;
    }
    return installed_plugin(folder);
}

// The lines below go to the terminal: when one is lost there is no one left to tell.
int usage_error(const std::string& message) {
    (void)std::fprintf(stderr, "vr8pdf: %s\nTry 'vr8pdf --help'.\n", message.c_str());
    return command::kExitUsage;
}

// `where` is the plug-in's path and why it did not load.
int plugin_missing(const std::string& where) {
    (void)std::fprintf(stderr, "vr8pdf: cannot load the plug-in %s\n", where.c_str());
    return command::kExitFailed;
}

// An answer that did not reach its reader (a full disk, a closed pipe) is a failure.
int printed(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
        return command::kExitFailed;
    return command::kExitOk;
}

// --help and --version: the plug-in is loaded only for --version, which names it.
int answer(const Settings& settings, const std::string& folder) {
    if (settings.action == command::Action::Help)
        return printed(command::help_text(installed_plugin(folder)));
    const std::string path = plugin_path(folder);
    host::Plugin plugin(path);
    if (!plugin.loaded()) return plugin_missing(path + ": " + plugin.error());
    const char* version = plugin.get_ver();  // another plug-in may answer with none
    return printed(std::string("vr8pdf ") + VR8PDF_COMMAND_VERSION + "\nVR8PDF.del " +
                   (version != nullptr ? version : "") + " (" + path + ")\n");
}

// The plug-in, held in `plugin` for the run, its error reports registered;
// nullptr with where it was looked for and why it did not load.
const host::Plugin* load_plugin(std::unique_ptr<host::Plugin>& plugin, const std::string& folder,
                                std::string& error) {
    const std::string path = plugin_path(folder);
    plugin = std::make_unique<host::Plugin>(path);
    if (!plugin->loaded()) {
        error = path + ": " + plugin->error();
        return nullptr;
    }
    // Reports reach the recorder only once it is registered, so before any export.
    PluginInfo info{0, host::record_error};
    plugin->get_ext(&info);
    return plugin.get();
}

int exit_status(const command::JobOutcome& outcome) {
    switch (outcome.ending) {
        case command::JobOutcome::Ending::Answered:
            return outcome.answerStatus;
        case command::JobOutcome::Ending::UsageError:
            return usage_error(outcome.message);
        case command::JobOutcome::Ending::PasswordsInterrupted:
            (void)std::fputs("vr8pdf: interrupted\n",
                             stderr);  // nothing is left to tell of a lost line
            return command::kExitFailed;
        case command::JobOutcome::Ending::PluginMissing:
            return plugin_missing(outcome.message);
        case command::JobOutcome::Ending::Done:
            break;
    }
    return outcome.status;
}

int run(const std::vector<std::string>& arguments, const command::Passwords& fromEnvironment) {
    // System calls stay interruptible (no restart) for the whole run: the first
    // SIGINT, SIGTERM or SIGHUP must end the password prompt, a read of a stalled
    // standard input, the open of a FIFO or a write to a stalled standard output,
    // not only the wait between blocks.
    command::catch_interruptions(false);
    const std::string folder = executable_folder();
    std::unique_ptr<host::Plugin> plugin;
    command::JobFront front;
    front.answer = [&folder](const Settings& settings) { return answer(settings, folder); };
    front.passwords = [&fromEnvironment](const Settings& settings, command::Passwords& passwords,
                                         std::string& error) {
        return command::gather_passwords(settings, fromEnvironment, passwords, error);
    };
    front.loadPlugin = [&plugin, &folder](std::string& error) {
        return load_plugin(plugin, folder, error);
    };

    return exit_status(command::run_job(front, arguments));
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard descriptor would be the number of the next file opened.
    command::open_closed_standard_descriptors();
    // Before anything else: the passwords in the environment are secrets too.
    command::disable_core_dumps();
    command::Passwords fromEnvironment;
    command::take_password_variables(fromEnvironment);
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc), fromEnvironment);
    } catch (const std::exception& failure) {
        (void)std::fprintf(stderr, "vr8pdf: %s\n",
                           failure.what());  // the last word, if it gets out
        return command::kExitFailed;
    }
}
