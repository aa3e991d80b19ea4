#include "encode/carried_reader.h"

#include <cstring>
#include <new>

bool read_data_reader(const uint8_t* value, uint32_t length, DataReader& reader) {
    if (value == nullptr || length != sizeof(DataReader)) return false;
    // The host's bytes need not be aligned for the record.
    std::memcpy(&reader, value, sizeof reader);
    return reader.read != nullptr && reader.length != 0;
}

HostDataPieces::HostDataPieces(const DataReader& reader)
    : reader_(reader), buffer_(new (std::nothrow) uint8_t[kReadPieceSize]) {
    sha256_init(&digest_);
}

bool HostDataPieces::next(const uint8_t*& bytes, uint32_t& count) {
    bytes = buffer_.get();
    const uint32_t left = reader_.length - offset_;
    count = left < kReadPieceSize ? left : kReadPieceSize;
    if (count == 0) return true;
    if (buffer_ == nullptr) return false;
    const int32_t asked = static_cast<int32_t>(count);
    if (reader_.read(reader_.context, offset_, buffer_.get(), asked) != asked) return false;
    sha256_update(&digest_, count, buffer_.get());
    offset_ += count;
    return true;
}

void HostDataPieces::finish_digest(uint8_t digest[kDataDigestSize]) {
    sha256_digest(&digest_, kDataDigestSize, digest);
}
