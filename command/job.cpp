#include "command/job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "command/cores.h"
#include "command/interruption.h"
#include "command/option_table.h"
#include "command/option_words.h"
#include "command/output_file.h"
#include "command/output_rule.h"
#include "command/text.h"

namespace command {

namespace {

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

int exit_status(DocumentResult result) {
    switch (result) {
        case DocumentResult::Written:
        case DocumentResult::Skipped:
            return kExitOk;
        case DocumentResult::UsageError:
            return kExitUsage;
        case DocumentResult::Failed:
            break;
    }
    return kExitFailed;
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
    OutputPlace place;
    std::string ignored;
    if (!resolve_output(path, place, ignored)) return true;
    error = folder_obstacle(place);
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
    return output +
           ": a symbolic link inside the --each folder, not followed: left alone, "
           "not written (remove it to write the file)";
}

// The outputs that the run would write, checked before anything is read or asked
// for: usage errors end the run before it starts.
bool outputs_follow_the_rule(const Settings& settings, std::string& error) {
    if (settings.eachDirectory.empty()) {
        error = check_output_rule(settings.output, settings);
        return error.empty();
    }
    bool folderExists = false;
    if (!each_folder_can_be_made(settings.eachDirectory, folderExists, error)) return false;
    if (!folderExists) return true;
    for (const std::string& input : settings.inputs) {
        const std::string output = each_output_name(settings.eachDirectory, input);
        error = check_output_rule(output, settings);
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
    if (!make_folder(settings.eachDirectory, console)) return kExitFailed;
    const unsigned jobs = job_count(settings);
    ExportContext context = base;
    context.pageProgress = jobs == 1;
    const size_t total = settings.inputs.size();
    std::atomic<size_t> next{0}, finished{0};
    std::atomic<int> worst{kExitOk};

    auto work = [&]() noexcept {
        for (size_t i = next++; i < total; i = next++) {
            const std::string& input = settings.inputs[i];
            int status = kExitFailed;
            try {
                const std::string output = each_output_name(settings.eachDirectory, input);
                const std::string link = each_link_obstacle(output);
                if (!link.empty())
                    console.error(link);
                else
                    status = exit_status(write_document(context, output, file_inputs({input})));
            } catch (const std::exception& failure) {
                console.error(input_label(input) + ": " + failure.what());
            }
            for (int seen = worst.load();
                 status > seen && !worst.compare_exchange_weak(seen, status);) {
            }
            const size_t done = ++finished;
            if (!context.pageProgress)
                console.progress(std::to_string(done) + "/" + std::to_string(total) + " files",
                                 static_cast<unsigned>(done * 100 / total));
            if (interrupted()) return;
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

JobOutcome ended(JobOutcome::Ending ending, std::string message) {
    JobOutcome outcome;
    outcome.ending = ending;
    outcome.message = std::move(message);
    return outcome;
}

PasswordOutcome take_passwords(const JobFront& front, const Settings& settings,
                               Passwords& passwords, std::string& error) {
    if (!front.passwords) return gather_passwords(settings, Passwords{}, passwords, error);
    return front.passwords(settings, passwords, error);
}

bool progress_shown(const Settings& settings) {
    return settings.progress == ProgressMode::On ||
           (settings.progress == ProgressMode::Auto && !settings.quiet && isatty(STDERR_FILENO));
}

std::unique_ptr<Console> make_console(const JobFront& front, const Settings& settings) {
    if (front.lines) return std::make_unique<Console>(settings.quiet, front.lines);
    return std::make_unique<Console>(settings.quiet, progress_shown(settings),
                                     settings.output == kStandardStream);
}

// The documents themselves, once everything they need is ready: the job's exit
// status, and the single document's result in `result`.
int write_documents(const ExportContext& context, const Settings& settings,
                    const std::vector<Input>& inputs, const std::string& outputName,
                    DocumentResult& result) {
    if (!settings.eachDirectory.empty()) return convert_each(context, settings);
    result = write_document(context, settings.output, inputs, outputName);
    return exit_status(result);
}

// The steps that need neither the plug-in nor an input: the words, the outputs'
// rule, the passwords and the Flate threads. Done when the job goes on.
JobOutcome prepare(const JobFront& front, const std::vector<std::string>& arguments,
                   const std::vector<Input>& inputs, Settings& settings, Passwords& passwords) {
    using Ending = JobOutcome::Ending;
    std::string error;
    if (!parse_arguments(arguments, settings, error)) return ended(Ending::UsageError, error);
    if (front.answer && settings.action != Action::Run) {
        JobOutcome outcome = ended(Ending::Answered, "");
        outcome.answerStatus = front.answer(settings);
        return outcome;
    }
    if (!inputs.empty()) {
        // The rule looks at the inputs that are files; pixels cannot be the output.
        settings.inputs.clear();
        for (const Input& input : inputs)
            if (!input.open) settings.inputs.push_back(input.path);
    }
    if (!outputs_follow_the_rule(settings, error)) return ended(Ending::UsageError, error);
    switch (take_passwords(front, settings, passwords, error)) {
        case PasswordOutcome::Ready:
            break;
        case PasswordOutcome::UsageError:
            return ended(Ending::UsageError, error);
        case PasswordOutcome::Interrupted:
            return ended(Ending::PasswordsInterrupted, error);
    }
    settings.flateThreads = flate_thread_count(settings);
    return JobOutcome{};
}

}  // namespace

JobOutcome run_job(const JobFront& front, const std::vector<std::string>& arguments,
                   std::vector<Input> inputs) {
    Settings settings;
    Passwords passwords;
    JobOutcome outcome = prepare(front, arguments, inputs, settings, passwords);
    if (outcome.ending != JobOutcome::Ending::Done) return outcome;
    // --each looked for a link under each output's name; the write refuses one
    // that appears after that look, rather than follow it out of the folder.
    settings.outputLinkRefused = front.outputLinkRefused || !settings.eachDirectory.empty();

    std::string error;
    const host::Plugin* plugin = front.loadPlugin(error);
    if (plugin == nullptr) return ended(JobOutcome::Ending::PluginMissing, error);

    const std::unique_ptr<Console> console = make_console(front, settings);
    ExportContext context{
        plugin,       &passwords,          &settings, console.get(), front.pageProgress,
        front.onPage, front.interruptCheck};
    if (passwords.userLeftEmpty)
        console->notice(
            "no user password was given and no terminal could ask for one: anyone can "
            "open the encrypted PDF (give --user-password-file or "
            "VR8PDF_USER_PASSWORD to require one)");

    if (inputs.empty()) inputs = file_inputs(settings.inputs);
    const auto write = [&] {
        outcome.status =
            write_documents(context, settings, inputs, front.outputName, outcome.result);
    };
    if (front.whileWriting)
        front.whileWriting(write);
    else
        write();
    if (front.stopped ? front.stopped() : interrupted()) {
        console->error("interrupted");
        outcome.status = kExitFailed;
        outcome.interrupted = true;
    }
    return outcome;
}

}  // namespace command
