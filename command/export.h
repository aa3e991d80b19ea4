// The export of pages through the plug-in into one output, with the recovery of
// the output when an export fails.
#pragma once

#include <string>
#include <vector>

#include "command/export_context.h"
#include "command/input.h"

namespace command {

enum class DocumentResult { Written, Failed, UsageError, Skipped };

// Writes every page of `inputs` into `output`, under the output's lock: into a
// new file renamed into place once complete (a new output, or --replace), or
// appended to it (--append), after rolling back what an interrupted run left.
// Written when every page was written; every failure was reported on one line.
// Skipped: --skip-existing found the output complete already, and left it.
// `outputName`, when given, is the name that the lines and the file identifier
// give a new output in place of its path: a document made in a private file and
// handed on in memory.
DocumentResult write_document(const ExportContext& context, const std::string& output,
                              const std::vector<Input>& inputs,
                              const std::string& outputName = std::string());

}  // namespace command
