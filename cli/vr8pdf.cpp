// vr8pdf: image files in, PDF pages out, through the VR8PDF.del plug-in loaded as
// a host loads it.
//
//   vr8pdf [OPTIONS] [--append | --replace] -o OUTPUT.pdf INPUT...
//   vr8pdf [OPTIONS] --each DIR INPUT...
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "command/console.h"
#include "command/cores.h"
#include "command/export.h"
#include "command/interruption.h"
#include "command/option_table.h"
#include "command/output_file.h"
#include "command/output_rule.h"
#include "command/passwords.h"
#include "command/settings.h"
#include "command/text.h"

#ifndef VR8PDF_COMMAND_VERSION
#define VR8PDF_COMMAND_VERSION "unknown"
#endif

namespace {

using command::Console;
using command::ExportContext;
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
        const std::string beside = folder + "/VR8PDF.del";
        if (::access(beside.c_str(), F_OK) == 0) return beside;
    }
    return installed_plugin(folder);
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vr8pdf: %s\nTry 'vr8pdf --help'.\n", message.c_str());
    return command::kExitUsage;
}

bool make_folder(const std::string& folder, Console& console) {
    if (::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
        console.error(folder + ": not a folder");
        return false;
    }
    console.error(folder + ": cannot create: " + std::strerror(errno));
    return false;
}

int exit_status(command::DocumentResult result) {
    switch (result) {
        case command::DocumentResult::Written:
        case command::DocumentResult::Skipped:
            return command::kExitOk;
        case command::DocumentResult::UsageError:
            return command::kExitUsage;
        case command::DocumentResult::Failed:
            break;
    }
    return command::kExitFailed;
}

// --each makes its folder when it is not there yet, inside one that must be;
// `exists` tells whether outputs may already be in it.
bool each_folder_can_be_made(const std::string& folder, bool& exists, std::string& error) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat status {};
    exists = ::lstat(path.c_str(), &status) == 0;
    if (exists) {
        if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return true;
        error = "--each " + folder + ": not a folder";
        return false;
    }
    if (errno != ENOENT && errno != ENOTDIR) return true;  // make_folder says why
    command::OutputPlace place;
    std::string ignored;
    if (!command::resolve_output(path, place, ignored)) return true;
    error = command::folder_obstacle(place);
    if (error.empty()) return true;
    error = "--each " + folder + ": " + error;
    return false;
}

// Why an output of --each is not written: its name inside the folder is a
// symbolic link, which is not followed (planted in a shared folder, it would
// make two inputs one file or put a document into someone else's folder).
// Empty when it is none. A link found before the run starts is a usage error,
// as an existing output is; one planted later fails its input at its turn.
std::string each_link_obstacle(const std::string& output) {
    struct stat status {};
    if (::lstat(output.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
    return output + ": a symbolic link inside the --each folder, not followed: left alone, "
                    "not written (remove it to write the file)";
}

// The outputs that the run would write, checked before anything is read or asked
// for: usage errors end the run before it starts.
bool outputs_follow_the_rule(const Settings& settings, std::string& error) {
    if (settings.eachDirectory.empty()) {
        error = command::check_output_rule(settings.output, settings);
        return error.empty();
    }
    bool folderExists = false;
    if (!each_folder_can_be_made(settings.eachDirectory, folderExists, error)) return false;
    if (!folderExists) return true;
    for (const std::string& input : settings.inputs) {
        const std::string output = command::each_output_name(settings.eachDirectory, input);
        error = command::check_output_rule(output, settings);
        if (error.empty()) error = each_link_obstacle(output);
        if (!error.empty()) return false;
    }
    return true;
}

// --each: every input its own document, several at once. Each export has its own
// session; the plug-in's error reports reach the recorder of the thread that made
// the call.
int convert_each(const ExportContext& base, const Settings& settings) {
    Console& console = *base.console;
    if (!make_folder(settings.eachDirectory, console)) return command::kExitFailed;
    const unsigned jobs = command::job_count(settings);
    ExportContext context = base;
    context.pageProgress = jobs == 1;
    const size_t total = settings.inputs.size();
    std::atomic<size_t> next{0}, finished{0};
    std::atomic<int> worst{command::kExitOk};

    auto work = [&]() noexcept {
        for (size_t i = next++; i < total; i = next++) {
            const std::string& input = settings.inputs[i];
            int status = command::kExitFailed;
            try {
                const std::string output = command::each_output_name(settings.eachDirectory, input);
                const std::string link = each_link_obstacle(output);
                if (!link.empty())
                    console.error(link);
                else
                    status = exit_status(
                        command::write_document(context, output, command::file_inputs({input})));
            } catch (const std::exception& failure) {
                console.error(command::input_label(input) + ": " + failure.what());
            }
            for (int seen = worst.load(); status > seen && !worst.compare_exchange_weak(seen, status);) {
            }
            const size_t done = ++finished;
            if (!context.pageProgress)
                console.progress(std::to_string(done) + "/" + std::to_string(total) + " files",
                                 static_cast<unsigned>(done * 100 / total));
            if (command::interrupted()) return;
        }
    };

    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads do the same work
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    console.end_progress();
    return worst.load();
}

int run(const std::vector<std::string>& arguments, const command::Passwords& fromEnvironment) {
    // System calls stay interruptible (no restart) for the whole run: the first
    // SIGINT, SIGTERM or SIGHUP must end the password prompt, a read of a stalled
    // standard input, the open of a FIFO or a write to a stalled standard output,
    // not only the wait between blocks.
    command::catch_interruptions(false);
    Settings settings;
    std::string error;
    if (!command::parse_arguments(arguments, settings, error)) return usage_error(error);
    const std::string folder = executable_folder();
    if (settings.action == command::Action::Help) {
        std::fputs(command::help_text(installed_plugin(folder)).c_str(), stdout);
        return command::kExitOk;
    }

    const std::string path = plugin_path(folder);
    host::Plugin plugin(path);
    if (!plugin.loaded()) {
        std::fprintf(stderr, "vr8pdf: cannot load the plug-in %s: %s\n", path.c_str(),
                     plugin.error().c_str());
        return command::kExitFailed;
    }
    if (settings.action == command::Action::Version) {
        std::printf("vr8pdf %s\nVR8PDF.del %s (%s)\n", VR8PDF_COMMAND_VERSION, plugin.get_ver(),
                    path.c_str());
        return command::kExitOk;
    }

    if (!outputs_follow_the_rule(settings, error)) return usage_error(error);

    command::Passwords passwords;
    switch (command::gather_passwords(settings, fromEnvironment, passwords, error)) {
        case command::PasswordOutcome::Ready:
            break;
        case command::PasswordOutcome::UsageError:
            return usage_error(error);
        case command::PasswordOutcome::Interrupted:
            std::fputs("vr8pdf: interrupted\n", stderr);
            return command::kExitFailed;
    }
    settings.flateThreads = command::flate_thread_count(settings);

    // Reports reach the recorder only once it is registered, so before any export.
    PluginInfo info{0, host::record_error};
    plugin.get_ext(&info);

    const bool showProgress = settings.progress == command::ProgressMode::On ||
                              (settings.progress == command::ProgressMode::Auto &&
                               !settings.quiet && isatty(STDERR_FILENO));
    Console console(settings.quiet, showProgress, settings.output == command::kStandardStream);
    ExportContext context{&plugin, &passwords, &settings, &console, true, nullptr, nullptr};
    if (passwords.userLeftEmpty)
        console.notice("no user password was given and no terminal could ask for one: anyone can "
                       "open the encrypted PDF (give --user-password-file or "
                       "VR8PDF_USER_PASSWORD to require one)");

    int status = command::kExitOk;
    if (!settings.eachDirectory.empty())
        status = convert_each(context, settings);
    else
        status = exit_status(command::write_document(context, settings.output,
                                                     command::file_inputs(settings.inputs)));
    if (command::interrupted()) {
        console.error("interrupted");
        status = command::kExitFailed;
    }
    return status;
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
        std::fprintf(stderr, "vr8pdf: %s\n", failure.what());
        return command::kExitFailed;
    }
}
