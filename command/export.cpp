// The pages of a document through the plug-in, one export per page
// (page_export.cpp), under the output's lock: into a new file renamed into place
// once complete, or into the output itself as an update that an undo record
// beside it can take back; the output returned to its earlier state when an
// export fails, since the plug-in itself leaves an abandoned file as far as it got.
#include "command/export.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "command/export_target.h"
#include "command/output_facts.h"
#include "command/output_file.h"
#include "command/page_alpha.h"
#include "command/page_export.h"
#include "command/scratch_file.h"
#include "command/text.h"
#include "command/undo_record.h"
#include "command/update_journal.h"
#include "readers/image_reader.h"

namespace command {
namespace {

bool is_symbolic_link(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string label_of(const Input& input) {
    return input.label.empty() ? input_label(input.path) : input.label;
}

std::string page_label(const std::string& label, size_t page, size_t pages) {
    if (pages <= 1) return label;
    return label + " page " + std::to_string(page + 1) + "/" + std::to_string(pages);
}

struct PagesOutcome {
    bool allWritten = true;
    size_t written = 0;
    bool clean = true;  // every failed page was taken back out of the file
};

std::vector<std::unique_ptr<reader::ImageSource>> open_pages(const Input& input,
                                                             const reader::ReadOptions& options,
                                                             std::string& error) {
    if (input.open) return input.open(options, error);
    return reader::open_image_pages(input.path, options, error);
}

// A page whose alpha takes no soft mask (opaque everywhere, or too large) is
// read again with its alpha laid on white, as with --flatten.
void settle_alpha(const Input& input, const reader::ReadOptions& options,
                  std::vector<std::unique_ptr<reader::ImageSource>>& pages, size_t page) {
    auto reopen = [&](bool keepAlpha, std::string& error) -> std::unique_ptr<reader::ImageSource> {
        reader::ReadOptions again = options;
        again.keepAlpha = keepAlpha;
        std::vector<std::unique_ptr<reader::ImageSource>> all = open_pages(input, again, error);
        if (page >= all.size()) return nullptr;
        return std::move(all[page]);
    };
    page_alpha::Settled settled = page_alpha::settle(*pages[page], reopen);
    if (settled.flattened) pages[page] = std::move(settled.flattened);
}

// The page read again with its inks converted to RGB, for --background to lay
// on a colour that is not paper.
page_alpha::ReopenAsRgb reopen_as_rgb(const Input& input, const reader::ReadOptions& options,
                                      size_t page) {
    return [&input, options, page](std::string& error) -> std::unique_ptr<reader::ImageSource> {
        reader::ReadOptions again = options;
        again.cmykSamples = false;
        std::vector<std::unique_ptr<reader::ImageSource>> all = open_pages(input, again, error);
        if (page >= all.size()) return nullptr;
        return std::move(all[page]);
    };
}

// How the run's inputs are read: --background keeps the alpha only to lay it on
// its colour here (`laid`).
reader::ReadOptions read_options(const ExportContext& context, bool laid) {
    const Settings& settings = *context.settings;
    reader::ReadOptions readOptions;
    readOptions.convertColors = !settings.keepColors;
    readOptions.keepProfiles = !settings.keepColors && !settings.toSrgb;
    readOptions.deepSamples = !settings.eightBitSamples;
    readOptions.cmykSamples = !settings.toRgb && !settings.toSrgb;
    readOptions.stopAsked = [&context] { return stop_asked(context); };
    readOptions.firstFrame = settings.firstFrame;
    readOptions.keepAlpha = laid || !settings.flatten;
    return readOptions;
}

// The colour that --background lays transparency on; none without it.
std::optional<page_alpha::Background> background_colour(const Settings& settings) {
    page_alpha::Background background;
    if (!page_alpha::parse_background(settings.background, background)) return std::nullopt;
    return background;
}

// The pages of one input, read as the run asks.
struct InputPages {
    const Input& input;
    std::string label;
    std::vector<std::unique_ptr<reader::ImageSource>> pages;
};

// An update whose output another program put another file in place of: the
// page and the ones after it are not added.
PageResult say_output_replaced(const ExportContext& context, const Target& target,
                               const InputPages& input, size_t page, PageRecord& record) {
    record.message = target.shown +
                     ": replaced by another program during this run (its name "
                     "now leads to another file): " +
                     page_label(input.label, page, input.pages.size()) +
                     " and the pages after it were not added; the pages added before "
                     "went into the file it replaced";
    context.console->error(record.message);
    if (context.onPage) context.onPage(record);
    return PageResult::OutputFailed;
}

// Every page of `input` in order, until one fails; what became of the last.
PageResult export_input_pages(const ExportContext& context, const Target& target, InputPages& input,
                              const reader::ReadOptions& readOptions,
                              const std::optional<page_alpha::Background>& background,
                              PagesOutcome& outcome) {
    auto& pages = input.pages;
    PageResult result = PageResult::Written;
    for (size_t page = 0; page < pages.size() && result == PageResult::Written; ++page) {
        PageRecord record;
        record.input = input.label;
        record.page = static_cast<uint32_t>(page + 1);
        record.pages = static_cast<uint32_t>(pages.size());
        if (target.journal != nullptr && target.journal->replaced())
            return say_output_replaced(context, target, input, page, record);
        if (background)
            pages[page] = page_alpha::laid_on(std::move(pages[page]), *background,
                                              reopen_as_rgb(input.input, readOptions, page));
        else
            settle_alpha(input.input, readOptions, pages, page);
        const PageOutcome done = export_page(context, target, *pages[page], input.input,
                                             page_label(input.label, page, pages.size()), record);
        if (context.onPage) context.onPage(record);
        result = done.result;
        outcome.clean = outcome.clean && done.restored;
        if (result == PageResult::Written) ++outcome.written;
    }
    return result;
}

// Every page of every input into `target`, in order. A bad image only loses its
// own pages; a bad output stops the document, and so does any failure with
// `stopAtFailure` (a replacement is all or nothing).
PagesOutcome export_pages(const ExportContext& context, const Target& target,
                          const std::vector<Input>& inputs, bool stopAtFailure) {
    const std::optional<page_alpha::Background> background = background_colour(*context.settings);
    const reader::ReadOptions readOptions = read_options(context, background.has_value());
    PagesOutcome outcome;
    for (const Input& input : inputs) {
        if (stop_asked(context)) {
            outcome.allWritten = false;
            break;
        }
        std::string error;
        InputPages pages{input, label_of(input), open_pages(input, readOptions, error)};
        if (pages.pages.empty()) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per failed input
            context.console->error(pages.label + ": " + error);
            outcome.allWritten = false;
            if (stopAtFailure) break;
            continue;
        }
        const PageResult result =
            export_input_pages(context, target, pages, readOptions, background, outcome);
        if (result == PageResult::Written) continue;
        outcome.allWritten = false;
        if (result != PageResult::InputFailed || stopAtFailure) break;
    }
    return outcome;
}

DocumentResult write_to_standard_output(const ExportContext& context,
                                        const std::vector<Input>& inputs) {
    Console& console = *context.console;
    ScratchFile scratch;
    std::string error;
    if (!scratch.make_temporary(error)) {
        console.error("standard output: " + error);
        return DocumentResult::Failed;
    }
    const Target target{scratch.file(), "standard output", false, nullptr, false};
    const PagesOutcome pages = export_pages(context, target, inputs, false);
    if (pages.written > 0 && !scratch.copy_to_standard_output(error)) {
        console.error(error);
        return DocumentResult::Failed;
    }
    return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
}

// The output as the lock found it: a new document goes to a new file, an update
// only to a file that the plug-in can take it.
enum class Plan { NewFile, Update, Skip, Refused, UsageError };

Plan plan_document(const Settings& settings, const OutputPlace& place, const OutputFacts& facts,
                   Console& console) {
    const bool fresh = facts.kind == OutputKind::Absent || facts.kind == OutputKind::Empty;
    if (fresh || settings.replace) return Plan::NewFile;
    if (settings.skipExisting && facts.kind == OutputKind::Ours) {
        console.notice(place.shown +
                       ": left as it is (--skip-existing): " + describe_output(facts));
        return Plan::Skip;
    }
    if (!settings.append) {
        console.error(place.shown + " exists (" + describe_output(facts) +
                      "): give --append to add pages to it, or --replace to overwrite it");
        return Plan::UsageError;
    }
    const std::string obstacle = append_obstacle(facts, settings);
    if (!obstacle.empty()) {
        console.error(place.shown + ": cannot append: " + obstacle + "; it is left as it was");
        return Plan::Refused;
    }
    return Plan::Update;
}

// An output under its lock, as the lock found it.
struct LockedOutput {
    const std::string& output;  // as the user named it
    const OutputPlace& place;
    const OutputLock& lock;
    const OutputFacts& facts;
};

// The lock's refusal said on a line, as the document's result; none when it is
// held.
std::optional<DocumentResult> lock_refusal(LockResult result, const std::string& output,
                                           const std::string& error, Console& console) {
    switch (result) {
        case LockResult::Locked:
            return std::nullopt;
        case LockResult::Interrupted:
            return DocumentResult::Failed;
        case LockResult::NoFolder:
            console.error(output + ": " + error);
            return DocumentResult::UsageError;
        case LockResult::Busy:
        case LockResult::Failed:
            break;
    }
    console.error(output + ": " + error);
    return DocumentResult::Failed;
}

// A new document (or --replace): written into a new file beside the output and
// renamed over it once complete. `outputName`: the name the new file is given in
// the lines, when not the output's.
DocumentResult write_new_file(const ExportContext& context, const LockedOutput& locked,
                              const std::vector<Input>& inputs, const std::string& outputName) {
    Console& console = *context.console;
    std::string error;
    ScratchFile scratch;
    if (!scratch.make_beside(locked.place, error)) {
        console.error(locked.output + ": " + error);
        return DocumentResult::Failed;
    }
    const bool replacing = context.settings->replace && locked.lock.output_fd() >= 0;
    const Target target{scratch.file(), outputName.empty() ? locked.output : outputName, false,
                        &locked.facts, replacing};
    const PagesOutcome pages = export_pages(context, target, inputs, replacing);
    const bool keep = replacing ? pages.allWritten && pages.written > 0 : pages.written > 0;
    if (!keep) return DocumentResult::Failed;
    const struct stat* previous =
        locked.lock.output_fd() >= 0 ? &locked.lock.output_status() : nullptr;
    if (!scratch.commit(locked.place, previous, error)) {
        console.error(locked.output + ": " + error + "; " +
                      (previous != nullptr ? "it is left as it was" : "nothing was created"));
        return DocumentResult::Failed;
    }
    return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
}

// An update of the output in place (--append): undone by the next run should
// this one be killed before its end.
DocumentResult write_update(const ExportContext& context, const LockedOutput& locked,
                            const std::vector<Input>& inputs) {
    Console& console = *context.console;
    const std::string& output = locked.output;
    const int fd = locked.lock.output_fd();
    std::string error;
    const UpdateJournal journal(locked.place, fd);
    if (!journal.failure().empty()) {
        console.error(output + ": cannot append: it cannot be looked at: " + journal.failure() +
                      "; it is left as it was");
        return DocumentResult::Failed;
    }
    if (!write_undo_record(locked.place, fd, locked.facts.size, error)) {
        console.error(output + ": cannot append: " + error + "; it is left as it was");
        return DocumentResult::Failed;
    }
    Target target{locked_file_name(fd, locked.place.path), output, true, &locked.facts, false};
    target.journal = &journal;
    const PagesOutcome pages = export_pages(context, target, inputs, false);
    // A page that could not be taken back leaves the record, for the next run to
    // undo the whole update.
    if (pages.clean && !remove_undo_record(locked.place, error))
        console.error(output + ": " + error);
    return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
}

}  // namespace

std::vector<Input> file_inputs(const std::vector<std::string>& paths) {
    std::vector<Input> inputs;
    inputs.reserve(paths.size());
    for (const std::string& path : paths) inputs.push_back({path, "", nullptr});
    return inputs;
}

DocumentResult write_document(const ExportContext& context, const std::string& output,
                              const std::vector<Input>& inputs, const std::string& outputName) {
    if (output == kStandardStream) return write_to_standard_output(context, inputs);
    Console& console = *context.console;
    const Settings& settings = *context.settings;
    std::string error;
    OutputPlace place;
    if (!resolve_output(output, place, error, !settings.outputLinkRefused)) {
        console.error(output + ": " + error);
        // A refused link is refused as an existing output is: by the rule. In a
        // --each folder the rule was checked before the run, and a link that
        // appeared since fails its input only.
        const bool byTheRule = settings.outputLinkRefused && settings.eachDirectory.empty() &&
                               is_symbolic_link(output);
        return byTheRule ? DocumentResult::UsageError : DocumentResult::Failed;
    }

    OutputLock lock;
    const auto stopAsked = [&context] { return stop_asked(context); };
    const LockResult locked = lock.acquire(place, !settings.noWait, console, error, stopAsked);
    if (const auto refused = lock_refusal(locked, output, error, console)) return *refused;
    const std::string recovered = recover_interrupted_run(place, lock.output_fd());
    if (!recovered.empty()) console.notice(output + ": " + recovered);

    OutputFacts facts;
    if (lock.output_fd() >= 0) facts = read_output_facts(lock.output_fd());
    const Plan plan = plan_document(settings, place, facts, console);
    if (plan == Plan::UsageError) return DocumentResult::UsageError;
    if (plan == Plan::Skip) return DocumentResult::Skipped;
    if (plan == Plan::Refused) return DocumentResult::Failed;
    const LockedOutput lockedOutput{output, place, lock, facts};
    if (plan == Plan::NewFile) return write_new_file(context, lockedOutput, inputs, outputName);
    return write_update(context, lockedOutput, inputs);
}

}  // namespace command
