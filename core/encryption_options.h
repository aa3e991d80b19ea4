// The encryption options as a whole, read before the target is touched: a host
// that asks for a protected file must never get an open one reported as done.
//
//   "ENCRYPT_AES256"  owner password of an AES-256 file (a text, our own option)
//   "ENCRYPT_128"     owner password of a 128-bit RC4 file (a text)
//   "ENCRYPT_40"      owner password of a 40-bit RC4 file (a text)
//   "ENCRYPT_USER"    the user password, when one of them asks for encryption
//
// Each is a text within the fetch of its kind: 512 bytes for AES-256, 33 for
// RC4 (32 characters and the terminating zero), also for the user password.
#pragma once

#include "vrxdl.h"

// False when one of these options is in `list` but cannot be read as such a
// text: of another kind, too long, a descriptor, without readable bytes, or in a
// list too large to be read. An absent option still means no encryption, or an
// empty user password.
bool encryption_options_readable(const OptionList* list);
