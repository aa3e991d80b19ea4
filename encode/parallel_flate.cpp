#include "encode/parallel_flate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include <zlib.h>
#ifdef VR8PDF_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "core/host_report.h"
#include "core/options.h"
#include "core/platform.h"
#include "core/threads.h"
#include "encode/encoder.h"
#include "encode/flate_encoder.h"
#include "encode/png_row_filter.h"
#include "encode/row_pipeline.h"
#include "pdf/output.h"
#include "pixels/rgb_order.h"

namespace {

// The filtered bytes are cut into chunks of this size, counted from the
// stream's first byte: where a chunk ends depends on the image alone, so the
// stream is the same for any number of threads. Large enough that the sync
// flush at each end costs a few bytes in a hundred thousand.
constexpr size_t kChunkSize = 128 * 1024;
// What deflate can look back: each chunk is primed with this much of the
// bytes before it, so that its matches may reach across its start.
constexpr size_t kWindowSize = 32 * 1024;
// deflateBound counts a finished stream; a sync flush ends in an empty stored
// block instead, and a few bytes spare cost nothing.
constexpr size_t kOutputSlack = 64;
// A worker costs its start, the memory it first touches and its wake-ups, a
// good part of a millisecond together: a small picture gets fewer of them, each
// with about this many chunks to code. The stream is the same for any count.
constexpr uint64_t kChunksPerWorker = 8;
// The chunks that can be on their way at once: one for each worker, and the
// one the calling thread fills meanwhile.
constexpr uint32_t kSpareChunks = 1;

enum class ChunkState : uint8_t {
    Free,    // the calling thread's: being filled, or written out
    Queued,  // handed over; a worker codes it
    Done,
    Failed,
};

struct Chunk {
    uint8_t* input;       // the window before the chunk, then its own bytes
    size_t windowLength;  // 0 for the first chunk
    size_t length;        // the chunk's own bytes
    bool last;            // ends the deflate stream
    uint8_t* output;
    size_t outputLength;
    uint32_t adler;    // Adler-32 of the chunk's own bytes
    ChunkState state;  // read and written under `done` once handed over
};

struct BlockCodes;

struct Worker {
    ParallelFlate* owner;
    z_stream stream;
    bool streamReady;
    PlatformThread* thread;
#ifdef VR8PDF_HAVE_LIBDEFLATE
    // "FLATE_FAST": libdeflate codes the chunk, and a walk over its blocks
    // (with these tables) finds the last one's header.
    libdeflate_compressor* fast;
    // At the default level: chunks that `fast` codes to under a tenth are coded
    // again by this one (FastFlate::Libdeflate, `recodes`), or those the probe
    // shrinks to under a tenth are coded by it instead (level 9 for unfiltered
    // rows, 7 for filtered ones).
    libdeflate_compressor* thorough;
    bool recodes;
    BlockCodes* codes;
    // At levels up to the default: libdeflate's quickest level on a chunk's
    // first bytes, into probeOutput, tells whether the chunk is worth matches;
    // if not, `stream` (zlib, Huffman codes only) codes it.
    libdeflate_compressor* probe;
    uint8_t* probeOutput;
    size_t probeCapacity;
#endif
};

}  // namespace

struct ParallelFlate {
    ParallelFlateSettings settings;
    uint32_t width, height;
    bool reversePixels;  // 24-bit rows come blue, green, red
    size_t rowBytes;
    // Two monitors, so that a chunk handed over wakes one idle worker and a
    // chunk coded wakes only the calling thread.
    PlatformMonitor* work;
    PlatformMonitor* done;
    Worker workers[kMaxFlateThreads];
    Chunk chunks[kMaxFlateThreads + kSpareChunks];
    uint32_t chunkCount;
    size_t outputCapacity;

    // Under `work` (written by the calling thread, read by the workers).
    uint64_t handedOver;  // chunks given to the workers so far, in order
    uint64_t taken;       // chunks a worker has begun
    bool stopping;

    // The calling thread's own.
    bool filling;         // chunks[handedOver % chunkCount] is being filled
    uint64_t writtenOut;  // chunks whose coded bytes went to the image stream
    uint32_t adler;       // of the filtered bytes written out so far
    uint32_t rowsFed;
    uint8_t* line;      // a filter-type byte, then the row in PNG order
    uint8_t* previous;  // the row above, the same way; zero above the first
    uint8_t* filterRows;
    PngRowFilter filter;
};

namespace {

// ---- Allocation, all on the calling thread -------------------------------------

voidpf allocate_for_zlib(voidpf /*opaque*/, uInt items, uInt size) {
    if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
    return platform_alloc(static_cast<size_t>(items) * size);
}

void free_for_zlib(voidpf /*opaque*/, voidpf block) {
    platform_free(block);
}

// libpng's choice for the image data: the filtered strategy when rows are
// filtered, the default one when they are not.
int zlib_strategy(const ParallelFlateSettings& settings) {
    return settings.rows == FlateRows::Adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;
}

bool start_deflate_state(const ParallelFlate& flate, Worker& worker, int strategy) {
    worker.stream.zalloc = allocate_for_zlib;
    worker.stream.zfree = free_for_zlib;
    worker.stream.opaque = Z_NULL;
    // Raw deflate: the one zlib header and checksum are the calling thread's.
    worker.streamReady = deflateInit2(&worker.stream, flate.settings.level, Z_DEFLATED, -15,
                                      flate.settings.memoryLevel, strategy) == Z_OK;
    return worker.streamReady;
}

// Adler-32 of a chunk's own bytes: libdeflate's vectorised sum where the
// plug-in has it (a tenth of zlib's instructions), zlib's otherwise.
uint32_t chunk_adler(const uint8_t* bytes, size_t length) {
#ifdef VR8PDF_HAVE_LIBDEFLATE
    return libdeflate_adler32(1, bytes, length);
#else
    return static_cast<uint32_t>(adler32(1, bytes, static_cast<uInt>(length)));
#endif
}

uint8_t* take_bytes(size_t size, bool zeroed) {
    auto* bytes = static_cast<uint8_t*>(platform_alloc(size));
    if (bytes != nullptr && zeroed) std::memset(bytes, 0, size);
    return bytes;
}

#ifdef VR8PDF_HAVE_LIBDEFLATE
size_t block_codes_size();

int libdeflate_level(int zlibLevel) {
    return zlibLevel == Z_DEFAULT_COMPRESSION ? 6 : zlibLevel;
}

// Unfiltered rows that deflate to a small part of their bytes (a screenshot's
// flat colours) are where libdeflate's middle levels miss the long matches a
// row above offers, for the nearer short ones along the row; its level 9 finds
// them at little cost. Filtered, such rows are mostly runs of zeros that the
// middle levels find at once; level 7 still takes a few per cent off them for
// a quarter more time, where level 9 would take three times as long.
constexpr int kThoroughLevel = 9;
constexpr int kThoroughFilteredLevel = 7;
constexpr size_t kThoroughRatio = 10;

// The probe: the first bytes of a chunk coded at libdeflate's quickest level.
constexpr int kProbeLevel = 1;
constexpr size_t kProbeSize = 8 * 1024;
// The levels the probe's verdict holds for: at the higher ones libdeflate's
// matches gain enough to beat literals even on noise of a level or two.
constexpr int kHighestProbedLevel = 6;

bool probes_chunks(const ParallelFlateSettings& settings) {
    const int level = libdeflate_level(settings.level);
    return level >= 1 && level <= kHighestProbedLevel;
}

bool start_fast_deflate(const ParallelFlate& flate, Worker& worker) {
    const int level = libdeflate_level(flate.settings.level);
    const bool byContent = flate.settings.fast == FastFlate::ByContent;
    worker.fast = libdeflate_alloc_compressor(level);
    worker.recodes = !byContent && flate.settings.level == Z_DEFAULT_COMPRESSION;
    if (worker.recodes || (byContent && flate.settings.level == Z_DEFAULT_COMPRESSION)) {
        const bool filtered = byContent && flate.settings.rows != FlateRows::Unfiltered;
        worker.thorough =
            libdeflate_alloc_compressor(filtered ? kThoroughFilteredLevel : kThoroughLevel);
        if (worker.thorough == nullptr) return false;
    }
    if (byContent && probes_chunks(flate.settings)) {
        worker.probe = libdeflate_alloc_compressor(kProbeLevel);
        if (worker.probe == nullptr) return false;
        worker.probeCapacity = libdeflate_deflate_compress_bound(worker.probe, kProbeSize);
        worker.probeOutput = take_bytes(worker.probeCapacity, false);
        if (worker.probeOutput == nullptr || !start_deflate_state(flate, worker, Z_HUFFMAN_ONLY))
            return false;
    }
    worker.codes = reinterpret_cast<BlockCodes*>(take_bytes(block_codes_size(), false));
    return worker.fast != nullptr && worker.codes != nullptr;
}

// Room for a chunk coded by libdeflate, or by zlib as literals.
size_t fast_output_capacity(ParallelFlate& flate) {
    Worker& worker = flate.workers[0];
    size_t capacity = libdeflate_deflate_compress_bound(worker.fast, kChunkSize);
    if (worker.streamReady)
        capacity = std::max<size_t>(capacity, deflateBound(&worker.stream, kChunkSize));
    return capacity + kOutputSlack;
}
#endif

bool take_buffers(ParallelFlate& flate) {
    flate.work = platform_monitor_create();
    flate.done = platform_monitor_create();
    if (flate.work == nullptr || flate.done == nullptr) return false;
    const size_t lineSize = flate.rowBytes + 1;
    flate.line = take_bytes(lineSize, false);
    flate.previous = take_bytes(lineSize, true);
    flate.filterRows = take_bytes(2 * lineSize, false);
    if (flate.line == nullptr || flate.previous == nullptr || flate.filterRows == nullptr)
        return false;
    flate.filter.candidate = flate.filterRows;
    flate.filter.spare = flate.filterRows + lineSize;

#ifdef VR8PDF_HAVE_LIBDEFLATE
    if (flate.settings.fast != FastFlate::Off) {
        for (uint32_t i = 0; i < flate.settings.threads; ++i)
            if (!start_fast_deflate(flate, flate.workers[i])) return false;
        flate.outputCapacity = fast_output_capacity(flate);
    }
#endif
    if (flate.settings.fast == FastFlate::Off) {
        for (uint32_t i = 0; i < flate.settings.threads; ++i)
            if (!start_deflate_state(flate, flate.workers[i], zlib_strategy(flate.settings)))
                return false;
        flate.outputCapacity = deflateBound(&flate.workers[0].stream, kChunkSize) + kOutputSlack;
    }

    flate.chunkCount = flate.settings.threads + kSpareChunks;
    for (uint32_t i = 0; i < flate.chunkCount; ++i) {
        Chunk& chunk = flate.chunks[i];
        chunk.input = take_bytes(kWindowSize + kChunkSize, false);
        chunk.output = take_bytes(flate.outputCapacity, false);
        if (chunk.input == nullptr || chunk.output == nullptr) return false;
    }
    return true;
}

// ---- The workers ------------------------------------------------------------------

bool deflate_chunk(z_stream& stream, Chunk& chunk, size_t capacity) {
    if (deflateReset(&stream) != Z_OK) return false;
    if (chunk.windowLength > 0 &&
        deflateSetDictionary(&stream, chunk.input, static_cast<uInt>(chunk.windowLength)) != Z_OK)
        return false;
    uint8_t* own = chunk.input + chunk.windowLength;
    stream.next_in = own;
    stream.avail_in = static_cast<uInt>(chunk.length);
    stream.next_out = chunk.output;
    stream.avail_out = static_cast<uInt>(capacity);
    const int result = deflate(&stream, chunk.last ? Z_FINISH : Z_SYNC_FLUSH);
    chunk.outputLength = capacity - stream.avail_out;
    chunk.adler = chunk_adler(own, chunk.length);
    // A sync flush is complete when deflate stopped with room to spare.
    if (chunk.last) return result == Z_STREAM_END;
    return result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
}

#ifdef VR8PDF_HAVE_LIBDEFLATE
// ---- Finding the last block of a libdeflate chunk ----------------------------------
//
// libdeflate ends every stream with a final block, and where that block's
// header sits is known only by stepping over the blocks before it. The walk
// below reads each block's codes and steps over every literal and match
// without producing a byte: it builds the block's Huffman tables, decodes the
// symbols and skips their extra bits. It stops after the final block, which
// gives where its header is and how many bits pad its last byte.

// Bits read least significant first, as deflate packs them; past the end the
// reader sees zero bits, and the walk fails once its position has gone there.
struct BitCursor {
    const uint8_t* data;
    size_t length;
    size_t bit;  // position of the next bit

    uint64_t peek() const {
        const size_t byte = bit / 8;
        uint64_t word = 0;
        if (byte + 8 <= length) {
            std::memcpy(&word, data + byte, 8);
            word = little_endian_word(word);
        } else {
            for (size_t i = 0; byte + i < length && i < 8; ++i)
                word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
        }
        return word >> (bit % 8);
    }
    uint32_t take(unsigned count) {
        const auto value = static_cast<uint32_t>(peek() & ((uint64_t{1} << count) - 1));
        bit += count;
        return value;
    }
    bool beyond_end() const { return bit > 8 * length; }

    static uint64_t little_endian_word(uint64_t word) {
        if constexpr (std::endian::native == std::endian::little) return word;
        uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((word >> (8 * i)) & 0xFF);
        return swapped;
    }
};

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kTableBits = 11;  // codes up to this long are found in one look
constexpr uint16_t kLongCode = 0;    // a table entry for a longer code

// A canonical Huffman code: a table of the first kTableBits bits (symbol << 4 |
// length), and the codes' counts per length with the symbols in code order for
// the rare longer ones.
struct HuffmanCode {
    uint16_t table[1u << kTableBits];
    uint16_t counts[kMaxCodeLength + 1];
    uint16_t symbols[288];
};

uint32_t reversed_bits(uint32_t code, unsigned length) {
    uint32_t reversed = 0;
    for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    return reversed;
}

// False for lengths that make no prefix code (over-subscribed).
bool build_code(HuffmanCode& code, const uint8_t* lengths, unsigned count) {
    std::memset(code.counts, 0, sizeof code.counts);
    for (unsigned i = 0; i < count; ++i) ++code.counts[lengths[i]];
    code.counts[0] = 0;
    int left = 1;
    uint16_t offsets[kMaxCodeLength + 2] = {};
    uint32_t next[kMaxCodeLength + 1] = {};
    uint32_t value = 0;
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        left = 2 * left - code.counts[length];
        if (left < 0) return false;
        offsets[length + 1] = static_cast<uint16_t>(offsets[length] + code.counts[length]);
        value = (value + code.counts[length - 1]) << 1;
        next[length] = value;
    }
    std::memset(code.table, 0, sizeof code.table);
    for (unsigned symbol = 0; symbol < count; ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0) continue;
        code.symbols[offsets[length]++] = static_cast<uint16_t>(symbol);
        const uint32_t bits = next[length]++;
        if (length > kTableBits) continue;
        const auto entry = static_cast<uint16_t>(symbol << 4 | length);
        for (uint32_t i = reversed_bits(bits, length); i < (1u << kTableBits); i += 1u << length)
            code.table[i] = entry;
    }
    return true;
}

// -1 for bits that are no code.
int decode_symbol(const HuffmanCode& code, BitCursor& cursor) {
    const uint64_t bits = cursor.peek();
    const uint16_t entry = code.table[bits & ((1u << kTableBits) - 1)];
    if (entry != kLongCode) {
        cursor.bit += entry & 15u;
        return entry >> 4;
    }
    // Bit by bit, most significant first, through the codes of each length.
    int value = 0, first = 0, index = 0;
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        value |= static_cast<int>((bits >> (length - 1)) & 1u);
        const int count = code.counts[length];
        if (value - count < first) {
            cursor.bit += length;
            return code.symbols[index + (value - first)];
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return -1;
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct BlockCodes {
    HuffmanCode literals;
    HuffmanCode distances;
};

size_t block_codes_size() {
    return sizeof(BlockCodes);
}

void fixed_codes(BlockCodes& codes) {
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    build_code(codes.literals, lengths, 288);
    std::memset(lengths, 5, 30);
    build_code(codes.distances, lengths, 30);
}

bool dynamic_codes(BlockCodes& codes, BitCursor& cursor) {
    const unsigned literalCount = cursor.take(5) + 257;
    const unsigned distanceCount = cursor.take(5) + 1;
    const unsigned lengthCodeCount = cursor.take(4) + 4;
    if (literalCount > 286 || distanceCount > 30) return false;
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t lengthLengths[19] = {};
    for (unsigned i = 0; i < lengthCodeCount; ++i)
        lengthLengths[kOrder[i]] = static_cast<uint8_t>(cursor.take(3));
    HuffmanCode& lengthCode = codes.distances;  // free until the distances are read
    if (!build_code(lengthCode, lengthLengths, 19)) return false;
    uint8_t lengths[286 + 30] = {};  // every length read is written before use
    const unsigned total = literalCount + distanceCount;
    for (unsigned i = 0; i < total;) {
        const int symbol = decode_symbol(lengthCode, cursor);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        unsigned times;
        if (symbol == 16) {
            if (i == 0) return false;
            repeated = lengths[i - 1];
            times = 3 + cursor.take(2);
        } else {
            times = symbol == 17 ? 3 + cursor.take(3) : 11 + cursor.take(7);
        }
        if (i + times > total) return false;
        std::memset(lengths + i, repeated, times);
        i += times;
    }
    if (cursor.beyond_end() || lengths[256] == 0) return false;
    return build_code(codes.literals, lengths, literalCount) &&
           build_code(codes.distances, lengths + literalCount, distanceCount);
}

// Steps over one coded block's symbols up to its end code, adding the bytes
// they stand for.
bool skip_symbols(const BlockCodes& codes, BitCursor& cursor, size_t& decodedBytes) {
    for (;;) {
        if (cursor.beyond_end()) return false;
        const int symbol = decode_symbol(codes.literals, cursor);
        if (symbol < 0) return false;
        if (symbol < 256) {
            ++decodedBytes;
            continue;
        }
        if (symbol == 256) return true;
        const unsigned lengthIndex = static_cast<unsigned>(symbol) - 257;
        if (lengthIndex >= 29) return false;
        decodedBytes += kLengthBase[lengthIndex] + cursor.take(kLengthExtra[lengthIndex]);
        const int distance = decode_symbol(codes.distances, cursor);
        if (distance < 0 || distance >= 30) return false;
        cursor.bit += kDistanceExtra[distance];
    }
}

struct LastBlock {
    size_t headerBit;      // where the final block's header starts
    unsigned paddingBits;  // the zero bits after its end code in the last byte
};

// False unless the data is whole blocks, the last one final and ending in the
// data's last byte, and they stand for exactly `expectedBytes` bytes.
bool find_last_block(BlockCodes& codes, const uint8_t* data, size_t length, size_t expectedBytes,
                     LastBlock& last) {
    BitCursor cursor{data, length, 0};
    size_t decodedBytes = 0;
    for (;;) {
        const size_t headerBit = cursor.bit;
        const bool final = cursor.take(1) != 0;
        const uint32_t type = cursor.take(2);
        if (type == 0) {
            cursor.bit = (cursor.bit + 7) / 8 * 8;
            const uint32_t stored = cursor.take(16);
            if ((cursor.take(16) ^ stored) != 0xFFFF) return false;
            cursor.bit += 8 * static_cast<size_t>(stored);
            decodedBytes += stored;
        } else if (type == 1 || type == 2) {
            if (type == 1)
                fixed_codes(codes);
            else if (!dynamic_codes(codes, cursor))
                return false;
            if (!skip_symbols(codes, cursor, decodedBytes)) return false;
        } else {
            return false;
        }
        if (cursor.beyond_end()) return false;
        if (final) {
            last.headerBit = headerBit;
            last.paddingBits = static_cast<unsigned>((8 - cursor.bit % 8) % 8);
            return (cursor.bit + 7) / 8 == length && decodedBytes == expectedBytes;
        }
    }
}

// ---- Choosing how a chunk is coded ------------------------------------------------

// The bits of `bytes` under a Huffman code of their own, every byte at least
// one bit as in deflate: the sum of the weights merged in building the code.
// Whole numbers only, so that the choice below is the same on every build.
uint64_t huffman_bits(const uint8_t* bytes, size_t length) {
    uint32_t counts[256] = {};
    for (size_t i = 0; i < length; ++i) ++counts[bytes[i]];
    uint64_t leaves[256];
    size_t used = 0;
    for (const uint32_t count : counts)
        if (count != 0) leaves[used++] = count;
    if (used < 2) return length;
    std::sort(leaves, leaves + used);
    // The merged weights come out in order too, so the two smallest are always
    // at the front of one queue or the other.
    uint64_t merged[256];
    size_t nextLeaf = 0, firstMerged = 0, mergedCount = 0;
    auto take_smallest = [&]() {
        if (firstMerged == mergedCount ||
            (nextLeaf < used && leaves[nextLeaf] <= merged[firstMerged]))
            return leaves[nextLeaf++];
        return merged[firstMerged++];
    };
    uint64_t bits = 0;
    for (size_t i = 1; i < used; ++i) {
        const uint64_t weight = take_smallest() + take_smallest();
        merged[mergedCount++] = weight;
        bits += weight;
    }
    return bits;
}

enum class ChunkCoding : uint8_t {
    Literals,  // zlib's Huffman codes only
    Matches,   // libdeflate at the level asked for
    Thorough,  // libdeflate's level 9 (7 for filtered rows)
};

// The chunk's first bytes stand for it. Where libdeflate's quickest level
// codes them no smaller than their own Huffman code (noise of a level or two,
// as a dithered gradient filters to: plenty of short matches, each dearer than
// the literals it replaces), the middle levels would spend their time finding
// those matches for about the same size, and literals alone take a fifth of it.
ChunkCoding choose_chunk_coding(Worker& worker, const uint8_t* bytes, size_t length) {
    if (worker.probe == nullptr || length == 0) return ChunkCoding::Matches;
    const size_t sample = std::min(length, kProbeSize);
    const size_t probed = libdeflate_deflate_compress(worker.probe, bytes, sample,
                                                      worker.probeOutput, worker.probeCapacity);
    if (probed == 0 || 8 * static_cast<uint64_t>(probed) >= huffman_bits(bytes, sample))
        return ChunkCoding::Literals;
    if (worker.thorough != nullptr && probed * kThoroughRatio < sample)
        return ChunkCoding::Thorough;
    return ChunkCoding::Matches;
}

// The chunk on its own, without the bytes before it (libdeflate takes no
// primed window). Any chunk but the stream's last then loses its final flag
// and ends as a sync flush does, in an empty stored block: its 3 header bits
// go into the zero bits that pad the last byte (or a zero byte when fewer
// than 3 are left), then its length, 0, and the length's complement.
bool deflate_chunk_fast(Worker& worker, Chunk& chunk, size_t capacity) {
    const uint8_t* own = chunk.input + chunk.windowLength;
    const ChunkCoding coding = choose_chunk_coding(worker, own, chunk.length);
    if (coding == ChunkCoding::Literals) return deflate_chunk(worker.stream, chunk, capacity);
    constexpr uint8_t kEmptyStoredBlock[] = {0x00, 0x00, 0xFF, 0xFF};
    const size_t room = capacity - sizeof kEmptyStoredBlock - 1;
    libdeflate_compressor* coder = coding == ChunkCoding::Thorough ? worker.thorough : worker.fast;
    size_t length = libdeflate_deflate_compress(coder, own, chunk.length, chunk.output, room);
    if (length != 0 && worker.recodes && length * kThoroughRatio < chunk.length)
        length =
            libdeflate_deflate_compress(worker.thorough, own, chunk.length, chunk.output, room);
    if (length == 0) return false;
    chunk.adler = chunk_adler(own, chunk.length);
    if (!chunk.last) {
        LastBlock last{};
        if (!find_last_block(*worker.codes, chunk.output, length, chunk.length, last)) return false;
        chunk.output[last.headerBit / 8] =
            static_cast<uint8_t>(chunk.output[last.headerBit / 8] & ~(1u << (last.headerBit % 8)));
        chunk.output[length - 1] =
            static_cast<uint8_t>(chunk.output[length - 1] & (0xFFu >> last.paddingBits));
        if (last.paddingBits < 3) chunk.output[length++] = 0;
        std::memcpy(chunk.output + length, kEmptyStoredBlock, sizeof kEmptyStoredBlock);
        length += sizeof kEmptyStoredBlock;
    }
    chunk.outputLength = length;
    return true;
}
#endif

bool code_chunk(Worker& worker, Chunk& chunk, size_t capacity) {
#ifdef VR8PDF_HAVE_LIBDEFLATE
    if (worker.fast != nullptr) return deflate_chunk_fast(worker, chunk, capacity);
#endif
    return deflate_chunk(worker.stream, chunk, capacity);
}

void run_worker(void* argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    ParallelFlate& flate = *worker.owner;
    platform_monitor_lock(flate.work);
    for (;;) {
        while (!flate.stopping && flate.taken == flate.handedOver)
            platform_monitor_wait(flate.work);
        if (flate.stopping) break;
        Chunk& chunk = flate.chunks[flate.taken % flate.chunkCount];
        ++flate.taken;
        platform_monitor_unlock(flate.work);
        const bool coded =
            platform_worker_step() && code_chunk(worker, chunk, flate.outputCapacity);
        platform_monitor_lock(flate.done);
        chunk.state = coded ? ChunkState::Done : ChunkState::Failed;
        platform_monitor_notify_all(flate.done);
        platform_monitor_unlock(flate.done);
        platform_monitor_lock(flate.work);
    }
    platform_monitor_unlock(flate.work);
}

// One thread asked for: the calling thread codes each chunk itself as it is
// handed over, through the one deflate state, and no thread is started.
bool codes_on_calling_thread(const ParallelFlate& flate) {
    return flate.settings.threads == 1;
}

bool start_workers(ParallelFlate& flate) {
    if (codes_on_calling_thread(flate)) return true;
    for (uint32_t i = 0; i < flate.settings.threads; ++i) {
        Worker& worker = flate.workers[i];
        worker.owner = &flate;
        worker.thread = platform_thread_start(run_worker, &worker);
        if (worker.thread == nullptr) return false;
    }
    return true;
}

// ---- Writing out, in order, on the calling thread ------------------------------------

// The header zlib itself would write for this level: a 32 KiB window, no
// preset dictionary.
void zlib_header(int level, uint8_t header[2]) {
    const int effective = level == Z_DEFAULT_COMPRESSION ? 6 : level;
    const unsigned levelFlags = effective < 2 ? 0 : effective < 6 ? 1 : effective == 6 ? 2 : 3;
    unsigned value = (0x78u << 8) | (levelFlags << 6);
    value += 31 - value % 31;
    header[0] = static_cast<uint8_t>(value >> 8);
    header[1] = static_cast<uint8_t>(value);
}

// A short write is reported for the host and the stream goes on without those
// bytes, as libpng's path does.
void write_coded(ExportSession& session, const uint8_t* bytes, size_t count) {
    session.encoder.inStreamData = true;
    write_flate_data(session, bytes, static_cast<int32_t>(count));
    session.encoder.inStreamData = false;
}

enum class WriteOut { Written, NotReady, Failed };

WriteOut write_out_next(ParallelFlate& flate, ExportSession& session, bool wait) {
    Chunk& chunk = flate.chunks[flate.writtenOut % flate.chunkCount];
    platform_monitor_lock(flate.done);
    while (wait && chunk.state == ChunkState::Queued) platform_monitor_wait(flate.done);
    const ChunkState state = chunk.state;
    platform_monitor_unlock(flate.done);
    if (state == ChunkState::Queued) return WriteOut::NotReady;
    if (state == ChunkState::Failed) return WriteOut::Failed;

    if (flate.writtenOut == 0) {
        uint8_t header[2];
        zlib_header(flate.settings.level, header);
        write_coded(session, header, sizeof header);
        flate.adler = static_cast<uint32_t>(adler32(0, Z_NULL, 0));
    }
    write_coded(session, chunk.output, chunk.outputLength);
    flate.adler = static_cast<uint32_t>(
        adler32_combine(flate.adler, chunk.adler, static_cast<z_off_t>(chunk.length)));
    if (chunk.last) {
        const uint8_t trailer[4] = {
            static_cast<uint8_t>(flate.adler >> 24), static_cast<uint8_t>(flate.adler >> 16),
            static_cast<uint8_t>(flate.adler >> 8), static_cast<uint8_t>(flate.adler)};
        write_coded(session, trailer, sizeof trailer);
    }
    chunk.state = ChunkState::Free;
    ++flate.writtenOut;
    return WriteOut::Written;
}

// Whatever the workers have finished, in order, without waiting for more.
bool write_out_ready(ParallelFlate& flate, ExportSession& session) {
    while (flate.writtenOut < flate.handedOver) {
        const WriteOut outcome = write_out_next(flate, session, false);
        if (outcome == WriteOut::Failed) return false;
        if (outcome == WriteOut::NotReady) break;
    }
    return true;
}

bool write_out_all(ParallelFlate& flate, ExportSession& session) {
    while (flate.writtenOut < flate.handedOver)
        if (write_out_next(flate, session, true) == WriteOut::Failed) return false;
    return true;
}

// ---- Filling chunks ----------------------------------------------------------------

Chunk& filling_chunk(ParallelFlate& flate) {
    return flate.chunks[flate.handedOver % flate.chunkCount];
}

// The next chunk in turn, once its slot is written out; it starts with the
// last window of filtered bytes before it.
bool begin_chunk(ParallelFlate& flate, ExportSession& session) {
    while (flate.handedOver - flate.writtenOut >= flate.chunkCount)
        if (write_out_next(flate, session, true) == WriteOut::Failed) return false;
    Chunk& chunk = filling_chunk(flate);
    chunk.windowLength = 0;
    if (flate.handedOver > 0 && flate.settings.fast == FastFlate::Off) {
        // The chunk before is full (only the last one is not), and its slot is
        // another one: there are always more slots than one.
        const Chunk& before = flate.chunks[(flate.handedOver - 1) % flate.chunkCount];
        std::memcpy(chunk.input, before.input + before.windowLength + before.length - kWindowSize,
                    kWindowSize);
        chunk.windowLength = kWindowSize;
    }
    chunk.length = 0;
    chunk.last = false;
    flate.filling = true;
    return true;
}

bool hand_over(ParallelFlate& flate, ExportSession& session, bool last) {
    Chunk& chunk = filling_chunk(flate);
    chunk.last = last;
    if (codes_on_calling_thread(flate)) {
        const bool coded =
            platform_worker_step() && code_chunk(flate.workers[0], chunk, flate.outputCapacity);
        chunk.state = coded ? ChunkState::Done : ChunkState::Failed;
        ++flate.handedOver;
        flate.filling = false;
        return write_out_ready(flate, session);
    }
    platform_monitor_lock(flate.done);
    chunk.state = ChunkState::Queued;
    platform_monitor_unlock(flate.done);
    // One chunk more: one idle worker is enough (a busy one takes it otherwise).
    platform_monitor_lock(flate.work);
    ++flate.handedOver;
    platform_monitor_notify_one(flate.work);
    platform_monitor_unlock(flate.work);
    flate.filling = false;
    return write_out_ready(flate, session);
}

// A full chunk is handed over only when more bytes follow, so that the one
// that takes the stream's last byte is marked last whatever its length.
bool append(ParallelFlate& flate, ExportSession& session, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        if (!flate.filling && !begin_chunk(flate, session)) return false;
        Chunk& chunk = filling_chunk(flate);
        if (chunk.length == kChunkSize) {
            if (!hand_over(flate, session, false)) return false;
            continue;
        }
        const size_t room = kChunkSize - chunk.length;
        const size_t piece = count < room ? count : room;
        std::memcpy(chunk.input + chunk.windowLength + chunk.length, bytes, piece);
        chunk.length += piece;
        bytes += piece;
        count -= piece;
    }
    return true;
}

// `pixels` is the row in PNG order: line + 1 whenever the row is filtered.
bool feed_pixels(ParallelFlate& flate, ExportSession& session, const uint8_t* pixels) {
    bool appended;
    if (flate.settings.rows != FlateRows::Unfiltered) {
        const uint8_t* filtered = flate.settings.rows == FlateRows::Indexed
                                      ? filter_indexed_row(flate.filter, flate.line, flate.previous)
                                      : filter_png_row(flate.filter, flate.line, flate.previous);
        appended = append(flate, session, filtered, flate.rowBytes + 1);
        std::swap(flate.line, flate.previous);
    } else {
        const uint8_t none = 0;
        appended =
            append(flate, session, &none, 1) && append(flate, session, pixels, flate.rowBytes);
    }
    if (!appended) return false;
    if (++flate.rowsFed == flate.height) return hand_over(flate, session, true);
    return true;
}

bool feed_row(ParallelFlate& flate, ExportSession& session, const uint8_t* row) {
    const uint8_t* pixels = row;
    if (flate.reversePixels) {
        copy_reversing_pixels(row, flate.line + 1, flate.width);
        pixels = flate.line + 1;
    } else if (flate.settings.rows != FlateRows::Unfiltered) {
        std::memcpy(flate.line + 1, row, flate.rowBytes);
        pixels = flate.line + 1;
    }
    return feed_pixels(flate, session, pixels);
}

}  // namespace

namespace {

uint32_t workers_for(uint32_t asked, uint64_t streamBytes) {
    const uint64_t chunks = streamBytes / kChunkSize + 1;
    const uint64_t wanted = (chunks + kChunksPerWorker - 1) / kChunksPerWorker;
    return wanted < asked ? static_cast<uint32_t>(wanted) : asked;
}

}  // namespace

ParallelFlate* start_parallel_flate(ExportSession& session, const ParallelFlateSettings& settings) {
    if (settings.threads < 1 || settings.threads > kMaxFlateThreads) return nullptr;
    void* block = platform_alloc(sizeof(ParallelFlate));
    if (block == nullptr) return nullptr;
    // cppcheck-suppress legacyUninitvar ; made here, in the block just allocated
    auto* flate = new (block) ParallelFlate{};
    const BITMAPINFOHEADER& header = session.image.header;
    flate->settings = settings;
    flate->width = static_cast<uint32_t>(header.biWidth);
    flate->height = static_cast<uint32_t>(header.biHeight);
    flate->reversePixels = header.biBitCount == 24;
    flate->rowBytes = row_data_size(header);
    flate->settings.threads =
        workers_for(settings.threads, uint64_t{flate->height} * (flate->rowBytes + 1));
    flate->filter.rowBytes = flate->rowBytes;
    flate->filter.pixelBytes = (header.biBitCount + 7u) / 8u;
    flate->filter.filters =
        png_filters_for(settings.rows == FlateRows::Adaptive, flate->width, flate->height);
    if (!take_buffers(*flate) || !start_workers(*flate)) {
        release_parallel_flate(flate);
        return nullptr;
    }
    return flate;
}

bool parallel_flate_rows(ParallelFlate& flate, ExportSession& session, int32_t count,
                         int32_t stride, const uint8_t* top, ProgressRecord* progress) {
    const uint32_t rowSize = bitmap_row_size(session.image.header);
    for (int32_t i = 0; i < count; ++i) {
        if (flate.rowsFed == flate.height) break;
        if (!feed_row(flate, session, top + static_cast<size_t>(count - 1 - i) * stride))
            return false;
        advance_progress(progress, rowSize);
    }
    return true;
}

bool finish_parallel_flate(ParallelFlate& flate, ExportSession& session) {
    const bool fillIn = rows_to_fill_in(session) > 0;
    while (fillIn && flate.rowsFed < flate.height) {
        std::memset(flate.line + 1, 0, flate.rowBytes);
        if (!feed_pixels(flate, session, flate.line + 1)) return false;
    }
    // Short of the image's height (a refused block) the stream ends after the
    // rows fed: the chunk in hand, even an empty one, is the last.
    if (flate.rowsFed < flate.height) {
        if (!flate.filling && !begin_chunk(flate, session)) return false;
        if (!hand_over(flate, session, true)) return false;
    }
    return write_out_all(flate, session);
}

void release_parallel_flate(ParallelFlate* flate) {
    if (flate == nullptr) return;
    if (flate->work != nullptr) {
        platform_monitor_lock(flate->work);
        flate->stopping = true;
        platform_monitor_notify_all(flate->work);
        platform_monitor_unlock(flate->work);
    }
    for (Worker& worker : flate->workers) {
        platform_thread_join(worker.thread);
        worker.thread = nullptr;
    }
    for (Worker& worker : flate->workers) {
        if (worker.streamReady) deflateEnd(&worker.stream);
#ifdef VR8PDF_HAVE_LIBDEFLATE
        libdeflate_free_compressor(worker.fast);
        libdeflate_free_compressor(worker.thorough);
        libdeflate_free_compressor(worker.probe);
        platform_free(worker.probeOutput);
        platform_free(worker.codes);
#endif
    }
    for (Chunk& chunk : flate->chunks) {
        platform_free(chunk.input);
        platform_free(chunk.output);
    }
    platform_free(flate->line);
    platform_free(flate->previous);
    platform_free(flate->filterRows);
    platform_monitor_destroy(flate->work);
    platform_monitor_destroy(flate->done);
    platform_free(flate);
}

FastFlate flate_fast(const OptionList* options) {
#ifdef VR8PDF_HAVE_LIBDEFLATE
    const WordOption option = read_word_option(options, "FLATE_FAST");
    if (!option.found || (option.kind & VRXDL_KIND_NUMBER_MASK) == 0) return FastFlate::Off;
    const int32_t value = option_number(option.kind, option.word);
    if (value == 0) return FastFlate::Off;
    return value == 2 ? FastFlate::ByContent : FastFlate::Libdeflate;
#else
    (void)options;
    return FastFlate::Off;
#endif
}

bool indexed_rows_filtered(const OptionList* options) {
    return flate_threads(options) > 0 && flate_fast(options) == FastFlate::ByContent;
}

uint32_t flate_threads(const OptionList* options) {
    const WordOption option = read_word_option(options, "FLATE_THREADS");
    if (!option.found || (option.kind & VRXDL_KIND_NUMBER_MASK) == 0) return 0;
    const int32_t value = option_number(option.kind, option.word);
    if (value < 1) return 0;
    return static_cast<uint32_t>(value) > kMaxFlateThreads ? kMaxFlateThreads
                                                           : static_cast<uint32_t>(value);
}

// ---- The encoder of the threaded path ----------------------------------------------

namespace {

struct ParallelFlateState {
    ParallelFlate* coder;
    bool failed;  // a worker, a write of the coder or its start failed: unusable
};

ParallelFlateState& parallel_state(ExportSession& session) {
    return encoder_state<ParallelFlateState>(session);
}

void release_parallel_encoder(ExportSession& session) {
    ParallelFlateState& state = parallel_state(session);
    release_parallel_flate(state.coder);
    state.coder = nullptr;
    session.encoder.inStreamData = false;
}

// Reported once (code 3), as a libpng failure is on the other path; the coder is
// released and every later call takes nothing.
void mark_failed(ExportSession& session) {
    ParallelFlateState& state = parallel_state(session);
    if (!state.failed) notify_host_error(VRXDL_ERR_IMAGE_WRITE, &session);
    state.failed = true;
    release_parallel_encoder(session);
}

// Predictor 10 says None for every row; an indexed page with another has its
// rows chosen as palette indices.
FlateRows flate_rows(const ExportSession& session) {
    if (session.coding.predictor == 10) return FlateRows::Unfiltered;
    return session.coding.colorType == 3 ? FlateRows::Indexed : FlateRows::Adaptive;
}

bool start_parallel_encoder(ExportSession& session, const char* /*openName*/) {
    const CompressionLevels levels = flate_compression_levels(session.options);
    const ParallelFlateSettings settings{flate_threads(session.options), levels.level,
                                         levels.memoryLevel, flate_rows(session),
                                         flate_fast(session.options)};
    parallel_state(session).coder = start_parallel_flate(session, settings);
    if (parallel_state(session).coder == nullptr) mark_failed(session);
    return true;
}

int32_t parallel_encode_rows(ExportSession& session, int32_t rowCount, int32_t rowStride,
                             const uint8_t* rows, ProgressRecord* progress) {
    ParallelFlate* coder = parallel_state(session).coder;
    if (coder != nullptr &&
        !parallel_flate_rows(*coder, session, rowCount, rowStride, rows, progress))
        mark_failed(session);
    return VRXDL_DONE;
}

EncoderEnd finish_parallel_encoder(ExportSession& session) {
    ParallelFlate* coder = parallel_state(session).coder;
    if (coder == nullptr) return EncoderEnd::Incomplete;
    if (!finish_parallel_flate(*coder, session)) {
        mark_failed(session);
        return EncoderEnd::Incomplete;
    }
    release_parallel_encoder(session);
    return session.image.rowsRefused ? EncoderEnd::Incomplete : EncoderEnd::Complete;
}

}  // namespace

const Encoder kParallelFlateEncoder = {start_parallel_encoder, parallel_encode_rows,
                                       finish_parallel_encoder, release_parallel_encoder};
