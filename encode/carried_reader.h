// Carried data that the host reads out piece by piece ("PNG_DATA_READER", a
// DataReader record) instead of holding it whole: each piece lands in a buffer
// of ours of 64 KiB, whatever the data's size, and goes into a SHA-256 digest,
// so that the reading that writes the data can be compared with the reading
// that checked it.
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <memory>

#include "encode/png_check.h"
#include "vrxdl.h"

constexpr uint32_t kReadPieceSize = 64 * 1024;
constexpr size_t kDataDigestSize = SHA256_DIGEST_SIZE;

// The host's record from an option value of exactly its size, with a callback
// and data; false for anything else.
bool read_data_reader(const uint8_t* value, uint32_t length, DataReader& reader);

// One reading of the data from its first byte to its last.
class HostDataPieces final : public DataPieces {
public:
    explicit HostDataPieces(const DataReader& reader);
    // False when the buffer could not be had: no piece can be read.
    bool ready() const { return buffer_ != nullptr; }
    // Asks the host for the next piece; false when it fails or answers another
    // count than asked. Count 0 once every byte was read.
    bool next(const uint8_t*& bytes, uint32_t& count) override;
    // Every byte was read.
    bool done() const { return offset_ == reader_.length; }
    // The digest of the bytes read so far (ends this reading's digest).
    void finish_digest(uint8_t digest[kDataDigestSize]);

private:
    DataReader reader_;
    uint32_t offset_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    sha256_ctx digest_{};
};
