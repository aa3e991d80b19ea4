#include "encode/color_profile.h"

#include <cstring>

#include "core/options.h"
#include "encode/carried_data.h"

namespace {

// An ICC header is 128 bytes, followed by the tag count.
constexpr size_t kHeaderSize = 132;
constexpr size_t kSignatureAt = 36;   // "acsp"
constexpr size_t kColorSpaceAt = 16;  // the data colour space

uint32_t big_endian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

bool is_gray_ramp(const ExportSession& session) {
    if (table_colors_used(session.image.header) != 256) return false;
    for (uint32_t i = 0; i < 256; ++i) {
        const RGBQUAD& color = session.image.palette[i];
        if (color.rgbRed != i || color.rgbGreen != i || color.rgbBlue != i) return false;
    }
    return true;
}

// Whether a profile of `components` describes what the page's colour space holds.
bool profile_fits_page(const ExportSession& session, uint32_t components) {
    // A PNG's carried rows take the colour space its bitmap's rows would get.
    if (carries_coded_data(session) && !session.carried.png)
        return components == session.carried.components;
    switch (session.image.header.biBitCount) {
        case 24:
        case 48:
            return components == 3;
        case 1:
        case 16:
            return components == 1;
        case 32:
            return components == 4;
        case 8:
            return components == 3 || (components == 1 && is_gray_ramp(session));
        default:
            return components == 3;
    }
}

}  // namespace

ProfileHeader read_profile_header(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < kHeaderSize) return {0, 0};
    const uint32_t size = big_endian32(bytes);
    if (size < kHeaderSize || size > length || std::memcmp(bytes + kSignatureAt, "acsp", 4) != 0)
        return {0, 0};
    // The tag table must lie within the profile.
    const uint32_t tags = big_endian32(bytes + 128);
    if (tags > (size - kHeaderSize) / 12) return {0, 0};
    const uint8_t* space = bytes + kColorSpaceAt;
    if (std::memcmp(space, "RGB ", 4) == 0) return {size, 3};
    if (std::memcmp(space, "GRAY", 4) == 0) return {size, 1};
    if (std::memcmp(space, "CMYK", 4) == 0) return {size, 4};
    return {size, 0};
}

ProfileCheck take_color_profile(ExportSession& session) {
    const BytesOption option = read_bytes_option(session.options, "ICC_PROFILE");
    if (!option.present) return ProfileCheck::None;
    if (!option.found) return ProfileCheck::Refused;
    const ProfileHeader header = read_profile_header(option.bytes, option.length);
    if (header.components == 0 || !profile_fits_page(session, header.components))
        return ProfileCheck::Refused;
    session.profile = {option.bytes, header.size, header.components};
    return ProfileCheck::Accepted;
}

bool indices_are_gray(const ExportSession& session) {
    return session.profile.bytes != nullptr && session.profile.components == 1 &&
           !carries_coded_data(session) && session.image.header.biBitCount == 8;
}
