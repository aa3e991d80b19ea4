// One conversion, from the words given to the document written, for every front
// of the command (the vr8pdf program, the Python module): the same steps in the
// same order, so that a usage error is refused before the plug-in is loaded or an
// input is read, whichever front was used.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/console.h"
#include "command/export.h"
#include "command/input.h"
#include "command/passwords.h"
#include "command/settings.h"

namespace command {

// What differs between fronts. Every member may be left empty, except
// loadPlugin.
struct JobFront {
    // --help and --version, answered once the words are parsed; its return is the
    // job's status. Empty: the action is not looked at.
    std::function<int(const Settings&)> answer;
    // The passwords of an encrypted output, as this front takes them.
    std::function<PasswordOutcome(const Settings&, Passwords&, std::string&)> passwords;
    // The plug-in, loaded and its error reports registered; nullptr with `error`
    // when it cannot be loaded.
    std::function<const host::Plugin*(std::string& error)> loadPlugin;
    // Where the lines go; empty: the terminal.
    LineSink lines;
    bool pageProgress = true;  // a bar per page (a single document, lines to the terminal)
    std::function<void(const PageRecord&)> onPage;
    // True when the export is to stop at the next block; empty: a signal's
    // request (interrupted()).
    std::function<bool()> interruptCheck;
    // Whether the run was interrupted, asked once the documents are written.
    std::function<bool()> stopped;
    // Runs the writing of the documents (e.g. without a lock the front holds).
    std::function<void(const std::function<void()>&)> whileWriting;
    // The name the lines and the file identifier give the output (see
    // write_document).
    std::string outputName;
    // A symbolic link as the output is refused instead of followed: the front
    // checked the folders on the way to it, and a link that appears in its place
    // afterwards is no longer one it checked.
    bool outputLinkRefused = false;
};

// How a job ended: Done with the result of its documents, or at the step named
// with the message to show.
struct JobOutcome {
    enum class Ending { Answered, UsageError, PasswordsInterrupted, PluginMissing, Done };
    Ending ending = Ending::Done;
    std::string message;
    int answerStatus = 0;  // Answered: what `answer` returned
    int status = kExitOk;  // Done: the exit status of the documents
    DocumentResult result = DocumentResult::Written;
    bool interrupted = false;  // Done: `stopped` said so ("interrupted" was shown)
};

// Parses `arguments`, checks the outputs against the rule, takes the passwords,
// sets the Flate threads, loads the plug-in, makes the console and writes the
// document (or one per input with --each). `inputs`, when not empty, are the
// inputs in place of the files the arguments name (the rule looks at those that
// are files).
JobOutcome run_job(const JobFront& front, const std::vector<std::string>& arguments,
                   std::vector<Input> inputs = {});

}  // namespace command
