// The undo record beside an output being updated, and the recovery of what a
// killed run left beside it.
#pragma once

#include <cstdint>
#include <string>

#include "command/output_place.h"

namespace command {

// Records, durably, what undoes an update of the output open as `fd`: its
// identity (device, inode, birth time) and `length`, which ends a complete
// revision, with a digest of that revision's end. Written again after each page
// of an update, each record replacing the one before it whole.
bool write_undo_record(const OutputPlace& place, int fd, uint64_t length, std::string& error);
bool remove_undo_record(const OutputPlace& place, std::string& error);

// An undo record lies beside the output by its name: whatever the output looks
// like now, only a run under the lock, once it has acted on the record, can tell
// what it is.
bool undo_record_beside(const OutputPlace& place);

// Under the lock: rolls the output (`fd`, -1 when it does not exist) back to the
// length its undo record names and removes the record, and removes the folders
// of new files that killed runs left. The record is found by the output's name,
// or else, for a file of several names, by its identity among the records in the
// same folder. It is acted on only when it is the running user's, the file is
// too, the record names this very file and its length ends the complete
// revision it recorded; otherwise record and file stay as they are. What was
// done or left alone and why, as a message line, or empty.
std::string recover_interrupted_run(const OutputPlace& place, int fd);

}  // namespace command
