// What an existing output already is, as far as its head and tail tell, and
// whether the plug-in can append to it.
#pragma once

#include <cstdint>
#include <string>

#include "command/settings.h"

namespace command {

// What an existing output holds, as far as its head and its last 200 bytes tell.
enum class OutputKind {
    Absent,
    Empty,    // counts as absent
    Ours,     // written by the plug-in, with an end that an update can follow
    Damaged,  // written by the plug-in, but its end is not a complete revision
    Foreign,  // a PDF of another program
    NotPdf,
    Unreadable,  // cannot be read at all
};

struct OutputFacts {
    OutputKind kind = OutputKind::Absent;
    uint64_t size = 0;
    uint32_t pages = 0;      // Ours: from the last trailer's /Size
    bool encrypted = false;  // Ours
    uint32_t keyBits = 0;    // Ours and encrypted: 40, 128 or 256 (AES), 0 when not found
    std::string detail;      // Damaged, Unreadable: what is wrong
};

// Reads the head and tail of the regular file open as `fd`.
OutputFacts read_output_facts(int fd);
// The same for the file as it was when it was `end` bytes long: Ours when a
// complete revision of the plug-in's ends there.
OutputFacts read_revision_facts(int fd, uint64_t end);
// "a PDF of 3 pages written by vr8pdf", "not a PDF", ...
std::string describe_output(const OutputFacts& facts);
// Why the plug-in will refuse to append to `facts` with `settings`; empty when
// nothing the command can see stands in the way.
std::string append_obstacle(const OutputFacts& facts, const Settings& settings);

}  // namespace command
