// The passwords of --encrypt: from password files, the environment or the
// terminal, never from the command line; never printed, and wiped when dropped.
#pragma once

#include <string>

#include "command/settings.h"

namespace command {

// Zeroed when dropped, so the passwords do not linger in freed memory.
struct Passwords {
    std::string owner;
    std::string user;
    bool ownerGiven = false, userGiven = false;  // for the environment's variables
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


}  // namespace command
