// The plug-in's export options that a run's settings and passwords ask for.
#pragma once

#include <cstdint>
#include <optional>

#include "command/passwords.h"
#include "command/settings.h"
#include "host/host.h"
#include "vr8pdf/codings.h"

namespace command {

// The "PDF_COMPRESS" text that asks the plug-in for `compression`.
inline const char* coding_option(uint32_t compression) {
    return coding_rule(compression).option;
}

struct PageOptions {
    const char* compress = nullptr;    // a "PDF_COMPRESS" text instead of the run's
    std::optional<uint32_t> quality;   // "LOSSY_QUALITY" instead of the run's
    bool grayIndexRows = false;        // "COLORTYPE" 0: libpng filters an 8-bit page's index bytes
    int encryptBits = 0;               // the strength of an update's file instead of the run's
    bool earlierRc4Passwords = false;  // an RC4 file's passwords as earlier versions sent them
    bool deepSamples = false;          // "DEEP_SAMPLES": the rows are 16-bit samples
    bool cmykSamples = false;          // "CMYK_SAMPLES": the rows are 8-bit inks
};

// The plug-in's export options for `settings` and one page.
void build_options(const Settings& settings, const Passwords& passwords, const PageOptions& page,
                   host::Options& options);

}  // namespace command
