// The host shares the plug-in's standard library: the map is used as it is.
#include "core/option_map.h"

size_t option_map_size(const OptionList& list) {
    return list.size();
}

OptionEntry option_map_find(const OptionList& list, const char* key) {
    const auto entry = list.find(key);
    if (entry == list.end()) return {false, nullptr};
    return {true, entry->second};
}
