#include "security/rc4.h"

namespace {

inline void swap_entries(Rc4State& state, int32_t i, int32_t j) {
    const int32_t held = state.S[i];
    state.S[i] = state.S[j];
    state.S[j] = held;
}

}  // namespace

void rc4_key_schedule(Rc4State& state, const uint8_t* key, int32_t length) {
    state.x = 0;
    state.y = 0;
    for (int32_t i = 0; i < 256; ++i) state.S[i] = i;
    // Without key bytes there is nothing to mix in; the identity permutation
    // at least leaves the state well defined.
    if (key == nullptr || length <= 0) return;

    int32_t j = 0;
    int32_t k = 0;
    for (int32_t i = 0; i < 256; ++i) {
        j = (j + state.S[i] + key[k]) & 0xFF;
        swap_entries(state, i, j);
        if (++k == length) k = 0;
    }
}

void rc4_crypt(Rc4State& state, uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return;
    int32_t x = state.x;
    int32_t y = state.y;
    for (int32_t n = 0; n < length; ++n) {
        x = (x + 1) & 0xFF;
        y = (y + state.S[x]) & 0xFF;
        swap_entries(state, x, y);
        data[n] ^= static_cast<uint8_t>(state.S[(state.S[x] + state.S[y]) & 0xFF]);
    }
    state.x = x;
    state.y = y;
}
