// The PDF writer's side of the Standard security handler: the encrypting output
// stage, which holds a stream's data until its end and then writes it as RC4
// ciphertext under the stream object's key, writes strings as hexadecimal
// ciphertext, and the encryption dictionary. The keys come from
// security/standard_security.h.
#pragma once

#include "core/session.h"

// Routes the export's strings and stream data through the encrypting stage when
// the security set-up switched encryption on, else straight to the file. Called
// once, right after setup_security.
void choose_output_stage(ExportSession& session);

// Encrypts the held stream under the current object's key and writes it at the
// end of the file; the buffer is emptied either way. Success when every byte
// was written (or when nothing is encrypted). Reports nothing.
bool flush_encrypted_stream(ExportSession& session);

// Body of the encryption dictionary object.
bool write_encrypt_dictionary(ExportSession& session);
