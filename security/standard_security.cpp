#include "security/standard_security.h"

#include <climits>
#include <cstring>

#include "core/options.h"
#include "core/platform.h"
#include "security/md5.h"
#include "security/rc4.h"
#include "security/revision6.h"

namespace {

// Password padding of the Standard security handler (PDF Reference 1.4,
// Algorithm 3.2, step 1). It holds zero bytes: padded passwords are byte arrays.
constexpr uint8_t kPasswordPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

constexpr size_t kPaddedLength = 32;
constexpr int kRevision3DigestRounds = 50;
constexpr int kRevision3CipherRounds = 19;
// RC4 files: bits 9 to 32 set, the four options' bits 3 to 6 added when
// granted. Under revision 3 the bits 9 to 12 stay set whatever is withheld:
// filling forms, extracting for accessibility, assembling and printing at full
// quality (as far as printing itself is granted).
constexpr uint32_t kRc4PermissionBase = 0xFFFFFF00u;
// AES-256 files, as PDF 2.0 has /P: the reserved bits 7, 8 and 13 to 32 set,
// and bit 10 (extraction for accessibility, which readers are to ignore) too.
constexpr uint32_t kAes256PermissionBase = 0xFFFFF2C0u;

struct PermissionOption {
    const char* key;
    uint32_t rc4Granted;
    // With the option's own bit, the revision-3 bit that goes with it: printing
    // at full quality (12), assembling the document (11), filling forms (9).
    uint32_t aes256Granted;
};

constexpr PermissionOption kPermissionOptions[] = {{"PDF_PRINT", 0x4, 0x4 | 0x800},
                                                   {"PDF_MODIFY", 0x8, 0x8 | 0x400},
                                                   {"PDF_COPY", 0x10, 0x10},
                                                   {"PDF_FORM_FIELDS", 0x20, 0x20 | 0x100}};

// The file key's length in bytes, kept within the 16 bytes of encryptionKey
// whatever the field holds.
int32_t file_key_length(const SecurityState& security) {
    if (security.keyLength <= 0) return 0;
    return security.keyLength > 16 ? 16 : security.keyLength;
}

void store_little_endian(uint8_t out[4], uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

size_t bounded_text_length(const uint8_t* text, size_t limit) {
    const void* end = std::memchr(text, 0, limit);
    return end == nullptr ? limit : static_cast<size_t>(static_cast<const uint8_t*>(end) - text);
}

// Completes `md5` into `out`; on failure `out` is zero and the result false.
bool finish_digest(MD5& md5, uint8_t out[16]) {
    md5.finalize();
    const auto digest = md5.raw_digest();
    if (!digest) {
        std::memset(out, 0, 16);
        return false;
    }
    std::memcpy(out, digest.get(), 16);
    return true;
}

void digest_of(const uint8_t* bytes, uint32_t length, uint8_t out[16]) {
    MD5 md5;
    md5.update(bytes, length);
    finish_digest(md5, out);
}

// Encrypts `data` with a fresh keystream of `key`.
void rc4_in_place(const uint8_t* key, int32_t keyLength, uint8_t* data, int32_t length) {
    Rc4State state;
    rc4_key_schedule(state, key, keyLength);
    rc4_crypt(state, data, length);
    platform_wipe(&state, sizeof state);
}

// Revision 3 re-encrypts 19 more times, under the key with each byte XOR the
// round number.
void apply_revision_3_rounds(const uint8_t* key, int32_t keyLength, uint8_t* data, int32_t length) {
    for (int round = 1; round <= kRevision3CipherRounds; ++round) {
        uint8_t roundKey[16];
        for (int32_t k = 0; k < keyLength; ++k)
            roundKey[k] = static_cast<uint8_t>(key[k] ^ static_cast<uint8_t>(round));
        rc4_in_place(roundKey, keyLength, data, length);
        platform_wipe(roundKey, sizeof roundKey);
    }
}

// The password's characters (up to its first zero, at most 32) followed by as
// much of the padding as makes 32 bytes.
void pad_password(uint8_t field[kPasswordCapacity]) {
    const size_t length = bounded_text_length(field, kMaxPasswordLength);
    std::memcpy(field + length, kPasswordPadding, kPaddedLength - length);
    field[kPaddedLength] = 0;
}

bool read_password(const OptionList* options, const char* key, uint8_t field[kPasswordCapacity]) {
    return read_text_option(options, key, reinterpret_cast<char*>(field), kPasswordCapacity, false)
        .found;
}

// The image's byte size as the identifier takes it: rows of whole 32-bit words
// times the height. The product is formed in 64 bits and its low 32 bits kept,
// which is what a wrapping 32-bit computation would give, without its overflow.
uint32_t identifier_image_size(const BITMAPINFOHEADER& header) {
    const int64_t rowWords =
        (static_cast<int64_t>(header.biBitCount) * static_cast<int64_t>(header.biWidth) + 31) / 32;
    return static_cast<uint32_t>(rowWords) * static_cast<uint32_t>(header.biHeight) * 4u;
}

// A revision-6 password: UTF-8 of up to 511 bytes, prepared and cut.
bool read_aes_password(const OptionList* options, const char* key, uint8_t* out, uint32_t& length) {
    char text[kAesPasswordCapacity] = {};
    const bool found = read_text_option(options, key, text, sizeof text, false).found;
    length = found ? prepare_password(text, strnlen(text, sizeof text - 1), out) : 0;
    platform_wipe(text, sizeof text);
    return found;
}

}  // namespace

int32_t permission_value(const OptionList* options, PermissionForm form) {
    const bool aes256 = form == PermissionForm::Aes256;
    uint32_t value = aes256 ? kAes256PermissionBase : kRc4PermissionBase;
    for (const PermissionOption& permission : kPermissionOptions)
        if (!option_switched_off(options, permission.key))
            value |= aes256 ? permission.aes256Granted : permission.rc4Granted;
    return static_cast<int32_t>(value);
}

bool read_security_options(ExportSession& session) {
    SecurityState& security = session.security;
    security.keyLength = 0;
    Revision6Keys& aes = security.revision6;
    if (read_aes_password(session.options, "ENCRYPT_AES256", aes.ownerPassword,
                          aes.ownerPasswordLength)) {
        security.keyLength = kAes256KeyLength;
        read_aes_password(session.options, "ENCRYPT_USER", aes.userPassword,
                          aes.userPasswordLength);
        security.permissions = permission_value(session.options, PermissionForm::Aes256);
        return true;
    }
    if (read_password(session.options, "ENCRYPT_128", security.ownerPassword))
        security.keyLength = 16;
    else if (read_password(session.options, "ENCRYPT_40", security.ownerPassword))
        security.keyLength = 5;
    else
        return false;

    // A user password that cannot be read leaves the field zero: empty.
    read_password(session.options, "ENCRYPT_USER", security.userPassword);
    security.permissions = permission_value(session.options, PermissionForm::Rc4);
    pad_password(security.ownerPassword);
    pad_password(security.userPassword);
    return true;
}

bool make_file_id(ExportSession& session) {
    MD5 md5;
    uint8_t word[4];
    store_little_endian(word, platform_tick_count());
    md5.update(word, sizeof word);
    const auto* name = reinterpret_cast<const uint8_t*>(session.fileName);
    md5.update(name, static_cast<uint32_t>(bounded_text_length(name, sizeof session.fileName)));
    store_little_endian(word, identifier_image_size(session.image.header));
    md5.update(word, sizeof word);

    uint8_t digest[16];
    if (!finish_digest(md5, digest)) return false;
    SecurityState& security = session.security;
    std::memcpy(security.fileId2, digest, sizeof digest);
    // An update keeps the existing file's first identifier whatever its bytes:
    // one digest in 65536 starts with two zero bytes, and an RC4 file's key is
    // made from it. A new file's is the digest (two zero bytes mark it unset).
    if (!session.objects.appending && security.fileId1[0] == 0 && security.fileId1[1] == 0)
        std::memcpy(security.fileId1, digest, sizeof digest);
    return true;
}

void compute_owner_key(SecurityState& security) {
    const int32_t keyLength = file_key_length(security);
    if (keyLength == 0) return;
    uint8_t hash[16];
    digest_of(security.ownerPassword, kPaddedLength, hash);
    if (uses_revision_3(security))
        for (int round = 0; round < kRevision3DigestRounds; ++round)
            digest_of(hash, sizeof hash, hash);

    uint8_t key[32];
    std::memcpy(key, security.userPassword, sizeof key);
    rc4_in_place(hash, keyLength, key, sizeof key);
    if (uses_revision_3(security)) apply_revision_3_rounds(hash, keyLength, key, sizeof key);
    std::memcpy(security.ownerKey, key, sizeof key);
    platform_wipe(hash, sizeof hash);
    platform_wipe(key, sizeof key);
}

void compute_encryption_key(SecurityState& security) {
    const int32_t keyLength = file_key_length(security);
    if (keyLength == 0) return;
    uint8_t permissions[4];
    store_little_endian(permissions, static_cast<uint32_t>(security.permissions));

    MD5 md5;
    md5.update(security.userPassword, kPaddedLength);
    md5.update(security.ownerKey, sizeof security.ownerKey);
    md5.update(permissions, sizeof permissions);
    md5.update(security.fileId1, sizeof security.fileId1);
    uint8_t hash[16];
    finish_digest(md5, hash);
    if (uses_revision_3(security))
        for (int round = 0; round < kRevision3DigestRounds; ++round)
            digest_of(hash, static_cast<uint32_t>(keyLength), hash);
    std::memcpy(security.encryptionKey, hash, sizeof hash);
    platform_wipe(hash, sizeof hash);
}

void compute_user_key(SecurityState& security) {
    const int32_t keyLength = file_key_length(security);
    if (keyLength == 0) return;
    if (!uses_revision_3(security)) {
        uint8_t key[32];
        std::memcpy(key, kPasswordPadding, sizeof key);
        rc4_in_place(security.encryptionKey, keyLength, key, sizeof key);
        std::memcpy(security.userKey, key, sizeof key);
        return;
    }
    MD5 md5;
    md5.update(kPasswordPadding, sizeof kPasswordPadding);
    md5.update(security.fileId1, sizeof security.fileId1);
    uint8_t hash[16];
    finish_digest(md5, hash);
    rc4_in_place(security.encryptionKey, keyLength, hash, sizeof hash);
    apply_revision_3_rounds(security.encryptionKey, keyLength, hash, sizeof hash);
    // Only the first 16 bytes are checked by readers; the rest is arbitrary
    // and taken from the padding.
    std::memcpy(security.userKey, hash, sizeof hash);
    std::memcpy(security.userKey + sizeof hash, kPasswordPadding,
                sizeof security.userKey - sizeof hash);
}

bool setup_security(ExportSession& session) {
    // keyLength carries the outcome of the options; a missing digest leaves the
    // identifier as it was, which the trailer still writes.
    read_security_options(session);
    make_file_id(session);
    if (uses_revision_6(session.security))
        return session.objects.appending ||
               make_revision6_keys(session.security.revision6, session.security.permissions);
    if (is_encrypted(session.security)) {
        compute_owner_key(session.security);
        compute_encryption_key(session.security);
        compute_user_key(session.security);
    }
    return true;
}

size_t object_key(const SecurityState& security, uint32_t objectNumber, uint8_t key[16]) {
    const int32_t keyLength = file_key_length(security);
    if (keyLength == 0) {
        std::memset(key, 0, 16);
        return 0;
    }
    // Object number in three bytes, lowest first, then generation 0 in two.
    const uint8_t objectBytes[5] = {static_cast<uint8_t>(objectNumber),
                                    static_cast<uint8_t>(objectNumber >> 8),
                                    static_cast<uint8_t>(objectNumber >> 16), 0, 0};
    MD5 md5;
    md5.update(security.encryptionKey, static_cast<uint32_t>(keyLength));
    md5.update(objectBytes, sizeof objectBytes);
    finish_digest(md5, key);
    return keyLength + 5 < 16 ? static_cast<size_t>(keyLength + 5) : 16;
}

void encrypt_for_object(const SecurityState& security, uint32_t objectNumber, uint8_t* data,
                        size_t length) {
    if (!is_encrypted(security) || data == nullptr || length == 0) return;
    uint8_t key[16];
    const size_t keyLength = object_key(security, objectNumber, key);
    Rc4State state;
    rc4_key_schedule(state, key, static_cast<int32_t>(keyLength));
    // One keystream over the whole data, in pieces the cipher's count can hold.
    while (length > 0) {
        const size_t piece =
            length < static_cast<size_t>(INT32_MAX) ? length : static_cast<size_t>(INT32_MAX);
        rc4_crypt(state, data, static_cast<int32_t>(piece));
        data += piece;
        length -= piece;
    }
    platform_wipe(key, sizeof key);
    platform_wipe(&state, sizeof state);
}
