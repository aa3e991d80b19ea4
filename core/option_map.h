// The host's ordered map of options, walked in place. The map belongs to the
// host and is laid out as the host's standard library lays it out; the build
// picks the walker that matches: option_map_std.cpp for a host built with the
// same standard library as the plug-in, option_map_msvc.cpp for a Windows host
// built with Microsoft's.
#pragma once

#include <cstddef>

#include "vrxdl.h"

// What the map holds under a key. `value` may be null: an entry without a value.
struct OptionEntry {
    bool found;
    const OptionValue* value;
};

// The number of entries, or SIZE_MAX when the map cannot be walked.
size_t option_map_size(const OptionList& list);

// The entry under `key`; not found when the map cannot be walked.
OptionEntry option_map_find(const OptionList& list, const char* key);
