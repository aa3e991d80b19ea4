// Flate on threads of its own, for a host that asks for it ("FLATE_THREADS").
// The rows are filtered here as libpng would filter them (8-bit indexed rows,
// under FastFlate::ByContent, by a rule of their own), and the filtered
// bytes are deflated in chunks of a fixed size, each on a worker thread (or,
// for one thread, on the calling thread itself): a raw deflate stream primed
// with the 32 KiB before it and ended by a sync flush (the last one by the
// stream's end). Written in order behind one zlib header and followed by the
// combined Adler-32, they make one zlib stream, the same one whatever the
// number of threads.
//
// Everything is allocated when the coder starts, on the calling thread: the
// chunks, one deflate state per worker, the row buffers. Memory stays at about
// half a MiB per thread (one with FastFlate::ByContent) whatever the image
// size; a small picture gets fewer workers than asked for. The workers start with the
// coder and are joined when it is released; the coded bytes reach the image
// stream on the calling thread, in order, as chunks complete.
#pragma once

#include <cstdint>

#include "core/session.h"
#include "vr8pdf/limits.h"

struct ParallelFlate;

// "FLATE_THREADS", an option of this plug-in's own, as a number: 1 or more
// and the rows are coded by kParallelFlateEncoder on that many threads (at
// most kMaxFlateThreads). Absent, of another kind, or 0 and below: 0, and
// libpng codes them, as for every host that does not know the option.
uint32_t flate_threads(const OptionList* options);

// "FLATE_FAST", an option of this plug-in's own: how the chunks are coded.
// With it, each chunk is coded on its own (without the 32 KiB before it) and
// the chunks are joined into the one zlib stream as sync flushes join zlib's.
enum class FastFlate : uint8_t {
    // Absent, of another kind, 0, or a plug-in built without libdeflate: zlib
    // codes the chunks.
    Off,
    // 1 (and any number but 0 and 2): libdeflate at the same level; at the
    // default level a chunk coded to under a tenth of its bytes is coded again
    // at libdeflate's level 9.
    Libdeflate,
    // 2: by what the chunk holds, decided before it is coded. At levels up to
    // the default, a chunk whose first bytes libdeflate's quickest level codes
    // no smaller than their own Huffman code would (noise of a level or two, as
    // a dithered gradient filters to) is coded by zlib as literals only; the
    // others by libdeflate at the same level, or, at the default level, where
    // those first bytes shrink to under a tenth, at its level 9 for unfiltered
    // rows and 7 for filtered ones. Indexed rows are filtered too
    // (FlateRows::Indexed).
    ByContent,
};
FastFlate flate_fast(const OptionList* options);

// Rows of 8-bit palette indices with a PNG_FILTER other than NONE: filtered,
// as FlateRows::Indexed, where FastFlate::ByContent codes them on threads (else
// None for every row, as libpng's path does).
bool indexed_rows_filtered(const OptionList* options);

// The filter of each row.
enum class FlateRows : uint8_t {
    Unfiltered,  // None for every row
    Adaptive,    // libpng's choice among the five
    Indexed,     // palette indices: None, or Up where that breaks the row into fewer runs
};

struct ParallelFlateSettings {
    uint32_t threads;  // 1 (the calling thread) to kMaxFlateThreads
    int level;         // zlib's, -1 for its default
    int memoryLevel;
    FlateRows rows;
    FastFlate fast;
};

// Null when something could not be had (memory, a thread); nothing is left
// running then.
ParallelFlate* start_parallel_flate(ExportSession& session, const ParallelFlateSettings& settings);

// Filters and hands over `count` rows (the top row at the highest address).
// A write of coded bytes that falls short is reported with code 3 and the
// coder goes on, as on libpng's path. False when a worker failed: the coder is
// then unusable.
bool parallel_flate_rows(ParallelFlate& flate, ExportSession& session, int32_t count,
                         int32_t stride, const uint8_t* top, ProgressRecord* progress);

// Zero rows for any the host did not send (none after a refused block: the
// stream then ends after the rows fed), then the rest of the stream. False
// when a worker failed.
bool finish_parallel_flate(ParallelFlate& flate, ExportSession& session);

// Stops and joins every worker and frees everything; null is ignored.
void release_parallel_flate(ParallelFlate* flate);
