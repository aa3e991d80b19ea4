/*
 * Tells whether the encryption passwords in an option list can be read as text. Each key is first
 * looked up in the map and then fetched, so a key that is present but yields no text is told apart
 * from an absent one. The user password counts only once an owner password is present.
 */
#include "core/encryption_options.h"

#include <initializer_list>

#include "core/option_map.h"
#include "core/options.h"
#include "core/platform.h"
#include "vr8pdf/limits.h"

namespace {

enum class Presence { Absent, Readable, Unreadable };

// Present means the key is in the map, whatever its value and whatever the
// lookup makes of it.
Presence text_presence(const OptionList* list, const char* key, uint32_t capacity) {
    if (list == nullptr || !option_map_find(*list, key).found) return Presence::Absent;
    char text[kAesPasswordCapacity];
    const bool readable = read_text_option(list, key, text, capacity, false).found;
    // The buffer may hold a password, so it is wiped on both outcomes.
    platform_wipe(text, sizeof text);
    return readable ? Presence::Readable : Presence::Unreadable;
}

}  // namespace

bool encryption_options_readable(const OptionList* list) {
    const Presence aes = text_presence(list, "ENCRYPT_AES256", kAesPasswordCapacity);
    const Presence strong = text_presence(list, "ENCRYPT_128", kPasswordCapacity);
    const Presence weak = text_presence(list, "ENCRYPT_40", kPasswordCapacity);
    for (const Presence owner : {aes, strong, weak})
        if (owner == Presence::Unreadable) return false;
    if (aes == Presence::Absent && strong == Presence::Absent && weak == Presence::Absent)
        return true;
    // A readable AES-256 owner password sets the larger capacity even when an RC4 key is present
    // too.
    const uint32_t userCapacity =
        aes == Presence::Readable ? kAesPasswordCapacity : kPasswordCapacity;
    return text_presence(list, "ENCRYPT_USER", userCapacity) != Presence::Unreadable;
}
