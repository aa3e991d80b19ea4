// Passwords for --encrypt, read from files, the environment or the terminal, never from the
// command line, and are never printed.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "command/interruption.h"
#include "command/passwords.h"
#include "command/text.h"
#include "vr8pdf/limits.h"

extern char** environ;

namespace command {
namespace {

// The most that the files keep: RC4 files 32 bytes (in PDFDocEncoding, a byte a
// character), AES-256 files 127 bytes of UTF-8.
constexpr size_t kMaxRc4PasswordBytes = kMaxPasswordLength;
constexpr size_t kMaxAesPasswordBytes = kMaxPreparedPasswordLength;

// A line longer than this is no password of the plug-in's, whatever its end.
constexpr size_t kMaxLineBytes = kMaxAesPasswordBytes + 2;

struct CodePointRange {
    char32_t first, last;
};

// Readers prepare an AES-256 password before they hash it: non-ASCII spaces
// become the space, invisible characters go, and NFKC replaces compatibility
// forms and joins or reorders combining marks. The password then opens only in
// its prepared form, which nobody types.
constexpr CodePointRange kChangedByPreparation[] = {
#include "command/password_characters.inc"
};

bool changed_by_preparation(char32_t character) {
    size_t low = 0, high = std::size(kChangedByPreparation);
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (kChangedByPreparation[middle].last < character)
            low = middle + 1;
        else
            high = middle;
    }
    return low < std::size(kChangedByPreparation) && kChangedByPreparation[low].first <= character;
}

// Empty when readers take the password as typed, else why not.
std::string aes_password_fault(std::string_view password) {
    for (size_t at = 0; at < password.size();) {
        char32_t character = 0;
        if (!next_utf8_character(password, at, character))
            return "is not UTF-8 text, which AES-256 passwords are";
        if (changed_by_preparation(character))
            return "holds a character that readers change before they use an AES-256 password "
                   "(a non-ASCII space, an invisible character, or a form that Unicode "
                   "normalisation NFKC replaces or joins): it would not open the file as typed";
    }
    if (password.size() > kMaxAesPasswordBytes)
        return "is longer than " + std::to_string(kMaxAesPasswordBytes) +
               " bytes of UTF-8, the most that AES-256 files keep";
    return {};
}

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole capacity, so that what a longer earlier value left goes too.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

// Removes the variable `name` from the environment after copying its value, and
// wipes its bytes where they lie: for the variables the process started with,
// that is the block that /proc/PID/environ shows.
bool take_variable(const char* name, std::string& value) {
    const size_t nameLength = std::strlen(name);
    char* entry = nullptr;
    for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
        if (std::strncmp(*at, name, nameLength) == 0 && (*at)[nameLength] == '=') {
            entry = *at;
            break;
        }
    }
    if (entry == nullptr) return false;
    const char* text = entry + nameLength + 1;
    value.reserve(kMaxLineBytes + 1);
    value.assign(text);
    ::unsetenv(name);
    explicit_bzero(entry, std::strlen(entry));
    // Every copy goes, should the variable have been given twice.
    for (std::string other; take_variable(name, other);) wipe(other);
    return true;
}

// Echo stays off on the terminal for as long as this lives.
class EchoOff {
public:
    explicit EchoOff(const termios& saved) : saved_(saved) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

private:
    termios saved_;
    bool active_ = false;
};

// Reads up to the first line end, at most kMaxLineBytes + 1 bytes, so that an
// over-long line is seen without reading a whole file.
PasswordOutcome read_first_line(int fd, std::string& line, std::string& error) {
    line.clear();
    // Room for the longest line looked at, so that the line never moves and
    // leaves a copy behind.
    line.reserve(kMaxLineBytes + 2);
    while (line.size() <= kMaxLineBytes) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            if (interrupted()) return PasswordOutcome::Interrupted;
            continue;
        }
        if (got < 0) {
            error = std::string("cannot read: ") + std::strerror(errno);
            return PasswordOutcome::UsageError;
        }
        if (got == 0 || byte == '\n') break;
        line.push_back(byte);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return PasswordOutcome::Ready;
}

PasswordOutcome prompt_once(const std::string& prompt, std::string& password, std::string& error) {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        error = std::string("cannot ask for a password: ") + std::strerror(errno);
        return PasswordOutcome::UsageError;
    }
    PasswordOutcome outcome;
    {
        EchoOff echoOff(saved);
        (void)std::fputs(prompt.c_str(), stderr);  // a prompt lost still reads the line
        (void)std::fflush(stderr);
        outcome = read_first_line(STDIN_FILENO, password, error);
    }
    (void)std::fputs("\n", stderr);  // only ends the prompt's line
    return outcome;
}

// Asks twice, since a mistyped password of a new file cannot be recovered.
PasswordOutcome prompt_password(const std::string& which, bool required, std::string& password,
                                std::string& error) {
    const std::string first =
        required ? which + " password: " : which + " password (Enter for none): ";
    PasswordOutcome outcome = prompt_once(first, password, error);
    if (outcome != PasswordOutcome::Ready || password.empty()) return outcome;
    std::string again;
    again.reserve(kMaxLineBytes + 2);
    outcome = prompt_once(which + " password again: ", again, error);
    const bool same = again == password;
    wipe(again);
    if (outcome != PasswordOutcome::Ready) return outcome;
    if (!same) {
        error = "the " + which + " passwords typed do not match";
        return PasswordOutcome::UsageError;
    }
    return PasswordOutcome::Ready;
}

PasswordOutcome read_password_file(const std::string& file, const std::string& which,
                                   std::string& password, std::string& error) {
    if (file == "-") {
        if (isatty(STDIN_FILENO)) return prompt_password(which, which == "owner", password, error);
        const PasswordOutcome outcome = read_first_line(STDIN_FILENO, password, error);
        if (outcome == PasswordOutcome::UsageError) error = "standard input: " + error;
        return outcome;
    }
    FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (descriptor.fd < 0) {
        error = file + ": cannot open: " + std::strerror(errno);
        return PasswordOutcome::UsageError;
    }
    const PasswordOutcome outcome = read_first_line(descriptor.fd, password, error);
    if (outcome == PasswordOutcome::UsageError) error = file + ": " + error;
    return outcome;
}

// Fills `rc4Form` and checks the password for the run's strength. --encrypt
// alone asks for AES-256 unless an update finds an RC4 file; the RC4 form then
// falls back to the bytes as given where PDFDocEncoding cannot hold it.
PasswordOutcome check_password(const std::string& which, bool required, const Settings& settings,
                               const std::string& password, std::string& rc4Form,
                               std::string& error) {
    const std::string name = "the " + which + " password ";
    if (password.size() > kMaxLineBytes) {
        error = name + "is longer than " + std::to_string(kMaxAesPasswordBytes) +
                " bytes, the most that any file keeps";
        return PasswordOutcome::UsageError;
    }
    if (password.find('\0') != std::string::npos) {
        error = name + "holds a zero byte";
        return PasswordOutcome::UsageError;
    }
    if (required && password.empty()) {
        error = "the owner password is empty";
        return PasswordOutcome::UsageError;
    }
    const bool rc4Encodes = to_pdf_doc_password(password, rc4Form);
    if (settings.encryptBits == 256) {
        const std::string fault = aes_password_fault(password);
        if (!fault.empty()) {
            error = name + fault;
            return PasswordOutcome::UsageError;
        }
        if (!rc4Encodes || rc4Form.size() > kMaxRc4PasswordBytes) rc4Form.assign(password);
        return PasswordOutcome::Ready;
    }
    if (!rc4Encodes) {
        error = name +
                "holds a character that readers do not all take as typed in an RC4 "
                "password, which is one byte a character in PDFDocEncoding: ASCII and "
                "the Latin-1 letters and signs are taken (--encrypt aes256 takes the "
                "others)";
        return PasswordOutcome::UsageError;
    }
    if (rc4Form.size() > kMaxRc4PasswordBytes) {
        error = name + "is longer than " + std::to_string(kMaxRc4PasswordBytes) +
                " bytes, the most that RC4 files keep (a byte a character in PDFDocEncoding)";
        return PasswordOutcome::UsageError;
    }
    return PasswordOutcome::Ready;
}

PasswordOutcome obtain_password(const Settings& settings, const std::string& which,
                                const std::string& file, const char* variable,
                                const std::string* fromEnvironment, std::string& password,
                                std::string& rc4Form, bool& leftEmpty, std::string& error) {
    const bool required = which == "owner";
    PasswordOutcome outcome = PasswordOutcome::Ready;
    if (!file.empty()) {
        outcome = read_password_file(file, which, password, error);
    } else if (fromEnvironment != nullptr) {
        password.reserve(fromEnvironment->size() + 1);
        password = *fromEnvironment;
    } else if (isatty(STDIN_FILENO)) {
        outcome = prompt_password(which, required, password, error);
    } else if (required) {
        error = "--encrypt needs an owner password: --owner-password-file FILE or " +
                std::string(variable);
        return PasswordOutcome::UsageError;
    } else {
        leftEmpty = true;
    }
    if (outcome != PasswordOutcome::Ready) return outcome;
    return check_password(which, required, settings, password, rc4Form, error);
}

}  // namespace

Passwords::Passwords() {
    // Short passwords stay inside the strings; longer ones get their room once.
    for (std::string* secret : {&owner, &user, &ownerRc4, &userRc4})
        secret->reserve(kMaxLineBytes + 2);
}

Passwords::~Passwords() {
    for (std::string* secret : {&owner, &user, &ownerRc4, &userRc4}) wipe(*secret);
}

void disable_core_dumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void take_password_variables(Passwords& fromEnvironment) {
    fromEnvironment.ownerGiven = take_variable("VR8PDF_OWNER_PASSWORD", fromEnvironment.owner);
    fromEnvironment.userGiven = take_variable("VR8PDF_USER_PASSWORD", fromEnvironment.user);
}

PasswordOutcome gather_passwords(const Settings& settings, const Passwords& fromEnvironment,
                                 Passwords& passwords, std::string& error) {
    if (settings.encryptBits == 0) return PasswordOutcome::Ready;
    bool ownerLeftEmpty = false;
    const PasswordOutcome outcome =
        obtain_password(settings, "owner", settings.ownerPasswordFile, "VR8PDF_OWNER_PASSWORD",
                        fromEnvironment.ownerGiven ? &fromEnvironment.owner : nullptr,
                        passwords.owner, passwords.ownerRc4, ownerLeftEmpty, error);
    if (outcome != PasswordOutcome::Ready) return outcome;
    return obtain_password(settings, "user", settings.userPasswordFile, "VR8PDF_USER_PASSWORD",
                           fromEnvironment.userGiven ? &fromEnvironment.user : nullptr,
                           passwords.user, passwords.userRc4, passwords.userLeftEmpty, error);
}

bool earlier_rc4_form_differs(const Passwords& passwords) {
    return passwords.ownerRc4 != passwords.owner || passwords.userRc4 != passwords.user;
}

}  // namespace command
