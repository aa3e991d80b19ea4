// The pages of a document through the plug-in, one export per page
// (page_export.cpp), under the output's lock: into a new file renamed into place
// once complete, or into the output itself as an update that an undo record
// beside it can take back; the output returned to its earlier state when an
// export fails, since the plug-in itself leaves an abandoned file as far as it got.
#include "command/export.h"

#include <sys/stat.h>

#include <memory>

#include "command/export_target.h"
#include "command/output_facts.h"
#include "command/output_file.h"
#include "command/page_alpha.h"
#include "command/page_export.h"
#include "command/text.h"
#include "command/undo_record.h"
#include "command/update_journal.h"
#include "readers/image_reader.h"

namespace command {
namespace {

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

// Every page of every input into `target`, in order. A bad image only loses its
// own pages; a bad output stops the document, and so does any failure with
// `stopAtFailure` (a replacement is all or nothing).
PagesOutcome export_pages(const ExportContext& context, const Target& target,
                          const std::vector<Input>& inputs, bool stopAtFailure) {
    Console& console = *context.console;
    reader::ReadOptions readOptions;
    readOptions.convertColors = !context.settings->keepColors;
    readOptions.keepProfiles = !context.settings->keepColors && !context.settings->toSrgb;
    readOptions.deepSamples = !context.settings->eightBitSamples;
    readOptions.cmykSamples = !context.settings->toRgb && !context.settings->toSrgb;
    readOptions.stopAsked = [&context] { return stop_asked(context); };
    readOptions.firstFrame = context.settings->firstFrame;
    // --background keeps the alpha only to lay it on its colour here.
    page_alpha::Background background;
    const bool laid = page_alpha::parse_background(context.settings->background, background);
    readOptions.keepAlpha = laid || !context.settings->flatten;
    PagesOutcome outcome;
    for (const Input& input : inputs) {
        if (stop_asked(context)) {
            outcome.allWritten = false;
            break;
        }
        const std::string label = label_of(input);
        std::string error;
        std::vector<std::unique_ptr<reader::ImageSource>> pages =
            open_pages(input, readOptions, error);
        if (pages.empty()) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per failed input
            console.error(label + ": " + error);
            outcome.allWritten = false;
            if (stopAtFailure) break;
            continue;
        }
        PageResult result = PageResult::Written;
        for (size_t page = 0; page < pages.size() && result == PageResult::Written; ++page) {
            PageRecord record;
            record.input = label;
            record.page = static_cast<uint32_t>(page + 1);
            record.pages = static_cast<uint32_t>(pages.size());
            if (target.journal != nullptr && target.journal->replaced()) {
                record.message = target.shown +
                                 ": replaced by another program during this run (its name "
                                 "now leads to another file): " +
                                 page_label(label, page, pages.size()) +
                                 " and the pages after it were not added; the pages added before "
                                 "went into the file it replaced";
                console.error(record.message);
                if (context.onPage) context.onPage(record);
                result = PageResult::OutputFailed;
                break;
            }
            if (laid)
                pages[page] = page_alpha::laid_on(std::move(pages[page]), background);
            else
                settle_alpha(input, readOptions, pages, page);
            const PageOutcome done = export_page(context, target, *pages[page], input,
                                                 page_label(label, page, pages.size()), record);
            if (context.onPage) context.onPage(record);
            result = done.result;
            outcome.clean = outcome.clean && done.restored;
            if (result == PageResult::Written) ++outcome.written;
        }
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
    if (!resolve_output(output, place, error)) {
        console.error(output + ": " + error);
        return DocumentResult::Failed;
    }

    OutputLock lock;
    const auto stopAsked = [&context] { return stop_asked(context); };
    switch (lock.acquire(place, !settings.noWait, console, error, stopAsked)) {
        case LockResult::Locked:
            break;
        case LockResult::Interrupted:
            return DocumentResult::Failed;
        case LockResult::NoFolder:
            console.error(output + ": " + error);
            return DocumentResult::UsageError;
        case LockResult::Busy:
        case LockResult::Failed:
            console.error(output + ": " + error);
            return DocumentResult::Failed;
    }
    const std::string recovered = recover_interrupted_run(place, lock.output_fd());
    if (!recovered.empty()) console.notice(output + ": " + recovered);

    OutputFacts facts;
    if (lock.output_fd() >= 0) facts = read_output_facts(lock.output_fd());
    const Plan plan = plan_document(settings, place, facts, console);
    if (plan == Plan::UsageError) return DocumentResult::UsageError;
    if (plan == Plan::Skip) return DocumentResult::Skipped;
    if (plan == Plan::Refused) return DocumentResult::Failed;

    if (plan == Plan::NewFile) {
        ScratchFile scratch;
        if (!scratch.make_beside(place, error)) {
            console.error(output + ": " + error);
            return DocumentResult::Failed;
        }
        const bool replacing = settings.replace && lock.output_fd() >= 0;
        const Target target{scratch.file(), outputName.empty() ? output : outputName, false, &facts,
                            replacing};
        const PagesOutcome pages = export_pages(context, target, inputs, replacing);
        const bool keep = replacing ? pages.allWritten && pages.written > 0 : pages.written > 0;
        if (!keep) return DocumentResult::Failed;
        const struct stat* previous = lock.output_fd() >= 0 ? &lock.output_status() : nullptr;
        if (!scratch.commit(place, previous, error)) {
            console.error(output + ": " + error + "; " +
                          (previous != nullptr ? "it is left as it was" : "nothing was created"));
            return DocumentResult::Failed;
        }
        return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
    }

    const UpdateJournal journal(place, lock.output_fd());
    if (!journal.failure().empty()) {
        console.error(output + ": cannot append: it cannot be looked at: " + journal.failure() +
                      "; it is left as it was");
        return DocumentResult::Failed;
    }
    // An update: undone by the next run should this one be killed before its end.
    if (!write_undo_record(place, lock.output_fd(), facts.size, error)) {
        console.error(output + ": cannot append: " + error + "; it is left as it was");
        return DocumentResult::Failed;
    }
    Target target{locked_file_name(lock.output_fd(), place.path), output, true, &facts, false};
    target.journal = &journal;
    const PagesOutcome pages = export_pages(context, target, inputs, false);
    // A page that could not be taken back leaves the record, for the next run to
    // undo the whole update.
    if (pages.clean && !remove_undo_record(place, error)) console.error(output + ": " + error);
    return pages.allWritten ? DocumentResult::Written : DocumentResult::Failed;
}

}  // namespace command
