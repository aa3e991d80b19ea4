// The PDF writer's side of the Standard security handler: the encrypting output
// stage, which encrypts a stream's data as it comes (RC4 under the stream
// object's key, or AES-256 with a fresh vector in front) and writes it behind
// what the file holds, writes strings as hexadecimal ciphertext, and the
// encryption dictionary. The keys come from security/standard_security.h.
#pragma once

#include "core/session.h"

// The first line of an AES-256 encryption dictionary, which an update looks for.
inline constexpr char kRevision6FilterLine[] = "/Filter /Standard /V 5 /R 6\r";

// Routes the export's strings and stream data through the encrypting stage when
// the security set-up switched encryption on, else straight to the file. Called
// once, right after setup_security.
void choose_output_stage(ExportSession& session);

// Ends the current stream's ciphertext: AES's padded last block is written, and
// the cipher is wiped either way. Success when every byte was written (or when
// no byte of the stream came). Reports nothing.
bool flush_encrypted_stream(ExportSession& session);

// Body of the encryption dictionary object.
bool write_encrypt_dictionary(ExportSession& session);
