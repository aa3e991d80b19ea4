// How much of a text option the plug-in takes, for hosts that check values
// before they hand them over, and what it counts of a row in the host's
// progress record.
#pragma once

#include <cstddef>
#include <cstdint>

// Passwords: at most 32 characters (a 33-byte fetch keeps its zero).
inline constexpr size_t kPasswordCapacity = 33;
inline constexpr size_t kMaxPasswordLength = kPasswordCapacity - 1;

// Passwords of AES-256 files: UTF-8 texts of a 512-byte fetch, cut to 127 bytes
// once prepared.
inline constexpr size_t kAesPasswordCapacity = 512;
inline constexpr size_t kMaxPreparedPasswordLength = 127;

// Document information texts: a 512-byte fetch; shorter than 2 characters is
// left out of the file.
inline constexpr size_t kInfoTextCapacity = 512;
inline constexpr size_t kMinInfoTextLength = 2;
inline constexpr size_t kMaxInfoTextLength = kInfoTextCapacity - 1;

// "FLATE_THREADS": a larger number is taken as this many threads.
inline constexpr uint32_t kMaxFlateThreads = 64;

// A row counts at most this many bytes in the host's progress record.
inline constexpr int32_t kMaxCountedRowBytes = 32767;
