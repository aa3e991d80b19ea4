// An ICC profile for the page's colours: the option "ICC_PROFILE", of this
// plug-in's own, whose value's bytes are the profile (read where the host
// keeps them). The profile is written as a stream in the object that otherwise
// holds the page's procedure set (the set moves into the page's resources), so
// that a page keeps its count of objects and a file its layout; the image's
// colour space names it as /ICCBased, with its device space as /Alternate:
//
//   24-bit rows and carried three-component data   an RGB profile, for the samples
//   4- and 8-bit rows                               an RGB profile, as the lookup table's base
//   8-bit rows whose table is the gray ramp         a gray profile, for the indices as gray
//   bilevel rows and carried one-component data     a gray profile
//   carried four-component JPEG data                a CMYK profile
//
// A host that does not send the option gets device colours as always.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"

// The header fields the page relies on: the profile's size (at most `length`)
// and the components of its colour space (1 gray, 3 RGB, 4 CMYK; 0 for any other
// space or a header that does not hold together). Pure and bounded.
struct ProfileHeader {
    uint32_t size;
    uint32_t components;
};
ProfileHeader read_profile_header(const uint8_t* bytes, size_t length);

enum class ProfileCheck {
    None,      // no profile: device colours
    Accepted,  // session.profile holds it
    Refused,   // a profile that does not describe the page's samples: code 5
};

// Reads the option and checks the profile against the page's samples (after
// take_carried_data), before anything is written.
ProfileCheck take_color_profile(ExportSession& session);

// True when an 8-bit page's indices are written as gray samples of the profile.
bool indices_are_gray(const ExportSession& session);
