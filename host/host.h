// The stand-in host: what an imaging application gives the plug-in, built on
// POSIX files. The vr8pdf command and the tests drive the plug-in through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vrxdl.h"

namespace host {

// ---- File callbacks ---------------------------------------------------------

// The HostIo table over POSIX files. Handles are small non-zero numbers from a
// process-wide table, so exports on several threads can share the table.
const HostIo* posix_io();

// Counters and faults of the calling thread's exports (the plug-in calls back on
// the thread that called it).
struct IoCounters {
    long opens = 0, closes = 0, reads = 0, writes = 0, seeks = 0;
};
IoCounters io_counters();
void reset_io_counters();

enum class Fault { None, Fail, Short };
// The `call`-th call (1-based, counted from now) of the named operation fails
// (returns -1) or, for reads and writes, moves one byte less than asked.
enum class Operation { Write, Read, Seek };
void inject_fault(Operation operation, long call, Fault fault);
void clear_faults();

// Handles the table still holds open (for leak checks).
size_t open_handle_count();

// The system's reason (an errno value) for the calling thread's last failed
// open, read, write or seek through posix_io(), 0 when none failed since the
// last call; taking it clears it. A position beyond the 2 GiB that the
// interface's 32-bit offsets reach counts as EFBIG.
int take_io_error();

// A step of the host's own that a crash may interrupt (a record written, a file
// synced or renamed). The test build counts these together with the writes of
// posix_io() and ends the process with SIGKILL at the step or write that
// VR8PDF_HOST_KILL_AT_WRITE names, so that a test can interrupt a whole program
// at a chosen moment; the shipped host does nothing here.
void crash_point();

// ---- Export options ---------------------------------------------------------

// An OptionList with values it owns.
class Options {
public:
    Options() = default;
    // Values may hold passwords: their bytes are wiped, not just freed.
    ~Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // A text, terminating zero included in its length.
    Options& text(const std::string& key, const std::string& value);
    Options& flag(const std::string& key, uint32_t value);
    Options& byte(const std::string& key, uint8_t value);
    Options& word(const std::string& key, uint32_t value);
    Options& number(const std::string& key, uint32_t value);  // kind 0x10
    Options& descriptor(const std::string& key, uint32_t capacity);
    Options& raw(const std::string& key, uint32_t kind, std::vector<uint8_t> bytes);
    // A value whose bytes stay the caller's (coded image data, a colour
    // profile): they must outlive every export that is given the list.
    Options& borrowed(const std::string& key, uint32_t kind, const uint8_t* data, uint32_t length);
    // An entry whose value pointer is null.
    Options& missing_value(const std::string& key);
    void remove(const std::string& key);

    const OptionList* list() const { return &list_; }

private:
    struct Stored {
        OptionValue value{};
        std::vector<uint8_t> bytes;
    };
    OptionList list_;
    std::map<std::string, std::unique_ptr<Stored>> storage_;
};

// ---- Bitmaps ----------------------------------------------------------------

// A BITMAPINFO: the 40-byte header followed by `colors` table entries.
class BitmapInfo {
public:
    BitmapInfo(int32_t width, int32_t height, uint16_t bitCount,
               const std::vector<RGBQUAD>& colors = {}, int32_t pixelsPerMeter = 0);
    BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(storage_.data()); }
    BITMAPINFOHEADER& header() { return get()->bmiHeader; }
    RGBQUAD* colors() { return get()->bmiColors; }

private:
    std::vector<uint32_t> storage_;
};

// Row size of the host's bitmap layout: padded to 4 bytes.
uint32_t row_size(int32_t width, uint16_t bitCount);

// ---- Error reports ----------------------------------------------------------

struct ErrorReport {
    int32_t code;
    std::string tag;
    const void* datum;
};

// The callback registered through VRXDLget_ext; reports of the calling thread are
// kept in order.
void record_error(void* module, int32_t code, const char* moduleTag, void* datum) noexcept;
std::vector<ErrorReport> take_errors();

// ---- The plug-in --------------------------------------------------------------

// VR8PDF.del loaded with dlopen, its entry points found with dlsym.
class Plugin {
public:
    // Empty `path`: VR8PDF_PLUGIN from the environment.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    VRXDLget_ext_fn get_ext = nullptr;
    VRXDLget_ver_fn get_ver = nullptr;
    VRXDLbegin_write_fn begin_write = nullptr;
    VRXDLwrite_block_fn write_block = nullptr;
    VRXDLend_write_fn end_write = nullptr;

private:
    void* handle_ = nullptr;
    std::string error_;
};

// One export of an image held in memory in the host's bottom-up layout.
struct ExportRun {
    bool started = false;               // VRXDLbegin_write returned a session
    std::vector<int32_t> blockResults;  // VRXDLwrite_block, in order
    int32_t endResult = -1;             // VRXDLend_write, -1 when not called
    uint32_t fileLength = 0;
    long writesBeforeEnd = 0;  // the host's write count before VRXDLend_write
};

struct ExportRequest {
    std::string path;  // openName and fileName
    BitmapInfo* bitmap = nullptr;
    // Bottom-up, row_size bytes each; null sends no block (a page of coded data).
    const std::vector<uint8_t>* rows = nullptr;
    const Options* options = nullptr;
    int32_t blockRows = 0;  // 0: the whole image in one block
    ProgressRecord* progress = nullptr;
    // With "ALPHA_ROWS": the alpha of each pixel, bottom-up, row_size(width, 8)
    // bytes a row, sent as a block behind each block of rows.
    const std::vector<uint8_t>* alpha = nullptr;
};

ExportRun run_export(const Plugin& plugin, const ExportRequest& request);

// Bottom-up rows of an image given top-down (row 0 at the top).
std::vector<uint8_t> bottom_up(const std::vector<uint8_t>& topDown, uint32_t rowSize);

}  // namespace host
