// The passwords of --encrypt: from password files, the environment or the
// terminal, never from the command line; never printed, and wiped when dropped.
#pragma once

#include <string>

#include "command/settings.h"

namespace command {

// Zeroed when dropped, so the passwords do not linger in freed memory.
struct Passwords {
    std::string owner;  // as given: AES-256 files take these bytes
    std::string user;
    // What RC4 files take: the passwords in PDFDocEncoding, as readers hash a
    // typed one. Files of earlier versions took the bytes as given.
    std::string ownerRc4;
    std::string userRc4;
    bool ownerGiven = false, userGiven = false;  // for the environment's variables
    bool userLeftEmpty = false;  // no user password given, and no terminal to ask on
    Passwords();
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;
    ~Passwords();
};

// Keeps a crash of the command from writing its memory, passwords included, to a
// core file, and from being read by a debugger of the same user.
void disable_core_dumps();

// Takes VR8PDF_OWNER_PASSWORD and VR8PDF_USER_PASSWORD out of the environment:
// their values go to `fromEnvironment`, and their bytes in the process's
// environment (what /proc shows of it included) are wiped.
void take_password_variables(Passwords& fromEnvironment);

enum class PasswordOutcome { Ready, UsageError, Interrupted };

// The passwords that --encrypt needs: from the password files, else from the
// variables taken out of the environment, else asked for on the terminal.
PasswordOutcome gather_passwords(const Settings& settings, const Passwords& fromEnvironment,
                                 Passwords& passwords, std::string& error);

// True when an RC4 file written by an earlier version, which took the passwords'
// bytes as given, has other keys than the PDFDocEncoding form gives.
bool earlier_rc4_form_differs(const Passwords& passwords);

}  // namespace command
