// A Windows host for the shipped VR8PDF.del: it loads the DLL with LoadLibrary,
// finds the five entry points with GetProcAddress, hands over Win32 file
// callbacks and option lists in the layout of Microsoft's standard library,
// checks the boundary (descriptor, version, error reports with the module
// handle, the session as a movable global memory handle, option lists it
// cannot read), writes the reference exports, which must equal every other
// build's byte for byte, and refuses each allocation of an export in turn.
//
// The clock and tick count are fixed, and allocations made to fail, by putting
// the host's own functions in the DLL's import table: the DLL under test is the
// one that ships, without test controls of its own.
//
//   reference_host DLL DIR     writes DIR\<reference>.pdf; 0 when every check held
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dll_imports.h"
#include "msvc_map_image.h"
#include "reference_set.h"
#include "vrxdl.h"
#include "win32_io.h"

using namespace reference_set;

namespace {

int failures = 0;

void check(bool held, const std::string& what) {
    std::printf("%s: %s\n", held ? "ok" : "FAILED", what.c_str());
    if (!held) ++failures;
}

// ---- What the DLL imports --------------------------------------------------------

DWORD WINAPI fixed_tick_count() {
    return kTickCount;
}

// BCryptGenRandom gives the DLL its random bytes: the reference set's fixed
// sequence, started anew for every page (run_page_with).
uint32_t randomState = kRandomSeed;
LONG WINAPI fixed_random(void* /*algorithm*/, UCHAR* bytes, ULONG count, ULONG /*flags*/) {
    for (ULONG i = 0; i < count; ++i) bytes[i] = next_random_byte(randomState);
    return 0;
}

VOID WINAPI fixed_local_time(LPSYSTEMTIME time) {
    *time = SYSTEMTIME{};
    time->wYear = static_cast<WORD>(kClock.year);
    time->wMonth = static_cast<WORD>(kClock.month);
    time->wDay = static_cast<WORD>(kClock.day);
    time->wHour = static_cast<WORD>(kClock.hour);
    time->wMinute = static_cast<WORD>(kClock.minute);
    time->wSecond = static_cast<WORD>(kClock.second);
}

DWORD WINAPI fixed_time_zone(LPTIME_ZONE_INFORMATION zone) {
    *zone = TIME_ZONE_INFORMATION{};
    zone->Bias = kClock.bias;
    zone->DaylightBias = kClock.daylightBias;
    return kClock.daylightInForce ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// Allocation faults: after `allocationsLeft` more allocations (global memory
// and the C runtime's heap, also inside the libraries and the C++ runtime),
// every further one fails until it is -1 again.
long allocationsLeft = -1;
long allocationsMade = 0;

bool allocation_allowed() {
    if (allocationsLeft == 0) return false;
    if (allocationsLeft > 0) --allocationsLeft;
    ++allocationsMade;
    return true;
}

void fail_allocations_after(long count) {
    allocationsLeft = count;
    allocationsMade = 0;
}

using GlobalAllocFunction = HGLOBAL(WINAPI*)(UINT, SIZE_T);
using MallocFunction = void*(__cdecl*)(size_t);
using CallocFunction = void*(__cdecl*)(size_t, size_t);
using ReallocFunction = void*(__cdecl*)(void*, size_t);
GlobalAllocFunction systemGlobalAlloc = nullptr;
MallocFunction systemMalloc = nullptr;
CallocFunction systemCalloc = nullptr;
ReallocFunction systemRealloc = nullptr;
UINT lastGlobalAllocFlags = 0;

HGLOBAL WINAPI watched_global_alloc(UINT flags, SIZE_T bytes) {
    lastGlobalAllocFlags = flags;
    if (!allocation_allowed()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return systemGlobalAlloc(flags, bytes);
}

void* __cdecl watched_malloc(size_t bytes) {
    return allocation_allowed() ? systemMalloc(bytes) : nullptr;
}

void* __cdecl watched_calloc(size_t count, size_t bytes) {
    return allocation_allowed() ? systemCalloc(count, bytes) : nullptr;
}

void* __cdecl watched_realloc(void* block, size_t bytes) {
    return allocation_allowed() ? systemRealloc(block, bytes) : nullptr;
}

template <typename Function>
bool take_over(HMODULE dll, const char* library, const char* name, Function replacement,
               Function* original = nullptr) {
    void* former = nullptr;
    if (!replace_import(dll, library, name, reinterpret_cast<const void*>(replacement), &former))
        return false;
    if (original != nullptr) *original = reinterpret_cast<Function>(former);
    return true;
}

bool take_over_imports(HMODULE dll) {
    return take_over(dll, "KERNEL32.dll", "GetTickCount", &fixed_tick_count) &&
           take_over(dll, "KERNEL32.dll", "GetLocalTime", &fixed_local_time) &&
           take_over(dll, "KERNEL32.dll", "GetTimeZoneInformation", &fixed_time_zone) &&
           take_over(dll, "KERNEL32.dll", "GlobalAlloc", &watched_global_alloc,
                     &systemGlobalAlloc) &&
           take_over(dll, "msvcrt.dll", "malloc", &watched_malloc, &systemMalloc) &&
           take_over(dll, "msvcrt.dll", "calloc", &watched_calloc, &systemCalloc) &&
           take_over(dll, "msvcrt.dll", "realloc", &watched_realloc, &systemRealloc) &&
           take_over(dll, "bcrypt.dll", "BCryptGenRandom", &fixed_random);
}

// ---- The DLL ------------------------------------------------------------------------

struct Plugin {
    HMODULE module = nullptr;
    VRXDLget_ext_fn get_ext = nullptr;
    VRXDLget_ver_fn get_ver = nullptr;
    VRXDLbegin_write_fn begin_write = nullptr;
    VRXDLwrite_block_fn write_block = nullptr;
    VRXDLend_write_fn end_write = nullptr;
};

template <typename Function>
bool find_entry(HMODULE module, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return entry != nullptr;
}

bool load_plugin(const char* path, Plugin& plugin) {
    plugin.module = LoadLibraryA(path);
    if (plugin.module == nullptr) return false;
    return find_entry(plugin.module, "VRXDLget_ext", plugin.get_ext) &&
           find_entry(plugin.module, "VRXDLget_ver", plugin.get_ver) &&
           find_entry(plugin.module, "VRXDLbegin_write", plugin.begin_write) &&
           find_entry(plugin.module, "VRXDLwrite_block", plugin.write_block) &&
           find_entry(plugin.module, "VRXDLend_write", plugin.end_write);
}

struct Report {
    void* module;
    int32_t code;
    std::string tag;
};
std::vector<Report> reports;

void VRXDL_CALL record_error(void* module, int32_t code, const char* tag, void* /*datum*/) {
    reports.push_back({module, code, tag != nullptr ? tag : ""});
}

std::vector<int32_t> reported_codes() {
    std::vector<int32_t> codes;
    for (const Report& report : reports) codes.push_back(report.code);
    return codes;
}

// ---- What the host hands over ---------------------------------------------------

// A page's options in the layout of Microsoft's standard library, beside keys
// the plug-in does not know, of 16 characters and more (kept outside the nodes).
class HostOptions {
public:
    explicit HostOptions(const std::vector<Option>& options) {
        std::map<std::string, uint32_t> entries;
        for (const Option& option : options)
            entries[option.key] = image_.value(option.kind, option.bytes);
        entries["HOST_DOCUMENT_ID"] = image_.text("0001");
        entries["HOST_APPLICATION_NAME"] = image_.text("reference host");
        list_ = reinterpret_cast<const OptionList*>(image_.at(image_.map(entries)));
    }
    const OptionList* list() const { return list_; }

private:
    msvc_layout::MapImage image_{1 << 16};
    const OptionList* list_ = nullptr;
};

// A BITMAPINFO: the header and the colour table behind it.
class Bitmap {
public:
    Bitmap(int32_t width, int32_t height, uint16_t bits, const std::vector<RGBQUAD>& colors)
        : storage_(sizeof(BITMAPINFOHEADER) + (colors.size() + 1) * sizeof(RGBQUAD)) {
        BITMAPINFOHEADER& header = get()->bmiHeader;
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = bits;
        header.biXPelsPerMeter = kPixelsPerMeter;
        header.biYPelsPerMeter = kPixelsPerMeter;
        header.biClrUsed = static_cast<DWORD>(colors.size());
        if (!colors.empty())
            std::memcpy(get()->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
    }
    BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(storage_.data()); }

private:
    std::vector<uint8_t> storage_;
};

bool file_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint32_t file_length(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

// ---- Checks -------------------------------------------------------------------------

void check_descriptor(const Plugin& plugin) {
    PluginInfo info{0, &record_error};
    const char* descriptor = plugin.get_ext(&info);
    check(descriptor != nullptr &&
              std::strcmp(descriptor, "PDF;Portable Document Format (*.pdf)") == 0,
          "VRXDLget_ext answers the descriptor");
    check(info.flags == 252, "VRXDLget_ext stores 252");
    const char* version = plugin.get_ver();
    check(version != nullptr && std::strcmp(version, "1.00") == 0, "VRXDLget_ver answers 1.00");
    ExportResult result{};
    check(plugin.write_block(nullptr, 1, 4, nullptr, nullptr) == VRXDL_NO_SESSION &&
              plugin.end_write(nullptr, &result) == VRXDL_NO_SESSION,
          "no session handle: 206");
}

void check_refused_depth(const Plugin& plugin, const std::string& dir) {
    reports.clear();
    Bitmap bitmap(kWidth, kHeight, 16, {});
    const std::string path = dir + "\\refused.pdf";
    HostOptions options({});
    void* session = plugin.begin_write(path.c_str(), win32_io(), "refused.pdf", bitmap.get(),
                                       options.list(), 0);
    check(session == nullptr && reported_codes() == std::vector<int32_t>{5} && !file_exists(path),
          "a 16-bit image is refused with code 5 alone, no file made");
    check(!reports.empty() && reports[0].module == plugin.module && reports[0].tag == "VRGXTIF.DEL",
          "error reports carry the module handle from DllMain and the tag VRGXTIF.DEL");
}

void check_session_memory_refused(const Plugin& plugin, const std::string& dir) {
    reports.clear();
    const Image image = image_for(kReferences[0], 1);
    Bitmap bitmap(image.width, image.height, kReferences[0].bits, image.colors);
    HostOptions options({});
    const std::string path = dir + "\\no-memory.pdf";
    fail_allocations_after(0);
    void* session = plugin.begin_write(path.c_str(), win32_io(), "no-memory.pdf", bitmap.get(),
                                       options.list(), 0);
    fail_allocations_after(-1);
    check(
        session == nullptr && reported_codes() == std::vector<int32_t>{4, 2} && !file_exists(path),
        "no global memory for the session: codes 4 and 2, no session, no file");
}

// One page of `reference` written to `path`, as a host writes it: the results.
struct PageRun {
    bool started = false;
    bool rowsTaken = true;
    int32_t ended = -1;
    uint32_t fileLength = 0;
};

// The page with the option list `options`; `watchHandle` also checks the
// session handle between the calls.
PageRun run_page_with(const Plugin& plugin, const std::string& path, const Reference& reference,
                      uint32_t seed, const OptionList* options, bool watchHandle = false) {
    PageRun run;
    randomState = kRandomSeed + seed;
    Image image = image_for(reference, seed);
    Bitmap bitmap(image.width, image.height, reference.bits, image.colors);
    void* session = plugin.begin_write(path.c_str(), win32_io(), file_name(reference).c_str(),
                                       bitmap.get(), options, 0);
    run.started = session != nullptr;
    if (session == nullptr) return run;
    const auto handle = static_cast<HGLOBAL>(session);
    bool unlocked = true;
    if (watchHandle) {
        check(lastGlobalAllocFlags == (GMEM_MOVEABLE | GMEM_ZEROINIT),
              "the session is movable, zero-filled global memory");
        check(GlobalSize(handle) > 0 && GlobalLock(handle) != session,
              "the host holds the block's handle, not its address");
        GlobalUnlock(handle);
    }
    const auto stride = static_cast<int32_t>(image.rowSize);
    for (int32_t top = 0; sends_rows(reference) && top < image.height; top += kBlockRows) {
        if (watchHandle) unlocked = unlocked && (GlobalFlags(handle) & GMEM_LOCKCOUNT) == 0;
        const int32_t count = image.height - top < kBlockRows ? image.height - top : kBlockRows;
        ProgressRecord progress{};
        uint8_t* rows =
            image.rows.data() + static_cast<size_t>(image.height - top - count) * image.rowSize;
        run.rowsTaken = plugin.write_block(session, count, stride, rows, &progress) == VRXDL_DONE &&
                        run.rowsTaken;
        if (reference.alpha)
            run.rowsTaken =
                plugin.write_block(session, count, static_cast<int32_t>(image.alphaRowSize),
                                   alpha_block(image, top, count), &progress) == VRXDL_DONE &&
                run.rowsTaken;
    }
    if (watchHandle) unlocked = unlocked && (GlobalFlags(handle) & GMEM_LOCKCOUNT) == 0;
    ExportResult result{};
    run.ended = plugin.end_write(session, &result);
    run.fileLength = result.fileLength;
    if (watchHandle) {
        check(unlocked, "every call unlocks the session before it returns");
        check(GlobalFlags(handle) == GMEM_INVALID_HANDLE, "VRXDLend_write frees the session");
    }
    return run;
}

// The page with the reference's own options.
PageRun run_page(const Plugin& plugin, const std::string& path, const Reference& reference,
                 uint32_t seed, bool watchHandle = false) {
    HostOptions options(options_for(reference));
    return run_page_with(plugin, path, reference, seed, options.list(), watchHandle);
}

bool page_written(const PageRun& run, const std::string& path) {
    return run.started && run.rowsTaken && run.ended == VRXDL_DONE &&
           run.fileLength == file_length(path);
}

std::string file_bytes(const std::string& path) {
    std::string bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

// Every allocation of an export refused in turn, the first one (the session)
// included, for the last page of `reference` (an append when it has more than
// one): the host gets no session or a result that says the file is not
// complete, every file it opened is closed, a file reported complete is the
// very file an export without faults writes, and a page that could not start
// leaves the file as it was.
void sweep_allocations(const Plugin& plugin, const std::string& dir, const Reference& reference) {
    const std::string before = dir + "\\sweep-before.pdf";
    const std::string expectedPath = dir + "\\sweep-expected.pdf";
    const std::string path = dir + "\\sweep.pdf";
    const auto lastPage = static_cast<uint32_t>(reference.pages);
    for (const std::string& file : {before, expectedPath, path}) DeleteFileA(file.c_str());
    bool written = true;
    for (uint32_t page = 1; page < lastPage; ++page)
        written = page_written(run_page(plugin, before, reference, page), before) && written;
    const bool appending = lastPage > 1;
    if (appending) CopyFileA(before.c_str(), expectedPath.c_str(), FALSE);
    written =
        page_written(run_page(plugin, expectedPath, reference, lastPage), expectedPath) && written;
    const std::string beforeBytes = file_bytes(before);
    const std::string expected = file_bytes(expectedPath);

    std::string trouble = written ? "" : "the export without faults failed";
    long allocations = -1;
    for (long k = 0; k < 100000 && trouble.empty() && allocations < 0; ++k) {
        DeleteFileA(path.c_str());
        if (appending) CopyFileA(before.c_str(), path.c_str(), FALSE);
        reports.clear();
        fail_allocations_after(k);
        const PageRun run = run_page(plugin, path, reference, lastPage);
        const long made = allocationsMade;
        fail_allocations_after(-1);
        const std::string at = " when allocation " + std::to_string(k + 1) + " fails";
        const bool untouched = appending ? file_bytes(path) == beforeBytes : !file_exists(path);
        if (k == 0 && (run.started || reported_codes() != std::vector<int32_t>{4, 2} || !untouched))
            trouble = "without a session: not codes 4 and 2 alone, or the file touched";
        else if (open_file_count() != 0)
            trouble = "a file left open" + at;
        else if (run.ended == VRXDL_DONE && file_bytes(path) != expected)
            trouble = "reported complete but not the right file" + at;
        else if (run.ended == VRXDL_DONE && made <= k)
            allocations = made;  // nothing was refused: every allocation has had its turn
    }
    if (trouble.empty() && allocations < 0) trouble = "the sweep did not end";
    check(trouble.empty(), "each of the " + std::to_string(allocations) + " allocations of " +
                               (appending ? "the last page of " : "") + file_name(reference) +
                               " refused in turn" + (trouble.empty() ? "" : ": " + trouble));
    for (const std::string& file : {before, expectedPath, path}) DeleteFileA(file.c_str());
}

// Option lists the DLL cannot read: each page must be the page of an empty list.
void check_damaged_option_lists(const Plugin& plugin, const std::string& dir) {
    void* noAccess = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    const auto unreadable = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(noAccess));
    const Reference& reference = kReferences[0];
    const std::string path = dir + "\\damaged.pdf";
    const auto page_with = [&](const OptionList* options) {
        DeleteFileA(path.c_str());
        const bool written = page_written(run_page_with(plugin, path, reference, 1, options), path);
        return written ? file_bytes(path) : std::string();
    };
    HostOptions none({});
    const std::string expected = page_with(none.list());

    msvc_layout::MapImage values(1 << 12);
    const uint32_t dataOutOfReach = values.text("Title");
    values.put32(dataOutOfReach + 8, unreadable);
    const uint32_t valuesMap = values.map({{"TITLE", unreadable}, {"ARTIST", dataOutOfReach}});
    msvc_layout::MapImage loop(1 << 12);
    const uint32_t loopMap = loop.map({{"ARTIST", loop.text("Artist")},
                                       {"TITLE", loop.text("Title")},
                                       {"KEYWORDS", loop.text("k")}});
    loop.put32(loop.node("ARTIST") + msvc_layout::kNodeLeft, loop.node("KEYWORDS"));

    check(!expected.empty() &&
              page_with(reinterpret_cast<const OptionList*>(noAccess)) == expected &&
              page_with(reinterpret_cast<const OptionList*>(values.at(valuesMap))) == expected &&
              page_with(reinterpret_cast<const OptionList*>(loop.at(loopMap))) == expected,
          "option lists out of reach, with values out of reach or with a loop read as empty");
    DeleteFileA(path.c_str());
    VirtualFree(noAccess, 0, MEM_RELEASE);
}

void write_references(const Plugin& plugin, const std::string& dir) {
    bool watched = false;
    for (const Reference& reference : kReferences) {
        const std::string path = dir + "\\" + file_name(reference);
        DeleteFileA(path.c_str());
        bool written = true;
        for (int page = 0; page < reference.pages; ++page) {
            written = page_written(run_page(plugin, path, reference,
                                            static_cast<uint32_t>(page + 1), !watched),
                                   path) &&
                      written;
            watched = true;
        }
        check(written, "reference " + file_name(reference) + " written, " +
                           std::to_string(reference.pages) + " page(s)");
    }
}

// A reference of carried PNG data written again with the data read out by the
// host in pieces ("PNG_DATA_READER", the record of a 32-bit host with its
// __cdecl callback): the same file byte for byte; a second reading that
// differs from the first ends the page with code 5 and result 0.
void check_read_out(const Plugin& plugin, const std::string& dir, const Reference& reference) {
    const std::string path = dir + "\\read-out.tmp";
    for (const bool differing : {false, true}) {
        DeleteFileA(path.c_str());
        reports.clear();
        bool written = true;
        int readings = 0;
        for (int page = 0; page < reference.pages; ++page) {
            PieceReader reader;
            reader.differing = differing && page + 1 == reference.pages;
            HostOptions options(options_read_out(reference, reader));
            written = page_written(run_page_with(plugin, path, reference,
                                                 static_cast<uint32_t>(page + 1), options.list()),
                                   path) &&
                      written;
            readings += reader.readings;
        }
        if (differing)
            check(!written && reported_codes() == std::vector<int32_t>{5},
                  file_name(reference) +
                      " read out in pieces, the second reading differing: "
                      "code 5, the page not written");
        else
            check(written && readings == 2 * reference.pages &&
                      file_bytes(path) == file_bytes(dir + "\\" + file_name(reference)),
                  file_name(reference) + " read out in pieces twice a page: the same bytes");
    }
    DeleteFileA(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: reference_host DLL DIR\n");
        return 2;
    }
    Plugin plugin;
    if (!load_plugin(argv[1], plugin)) {
        std::printf("FAILED: cannot load %s with its five entry points (error %lu)\n", argv[1],
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    check(take_over_imports(plugin.module),
          "the DLL imports GetTickCount, GetLocalTime, GetTimeZoneInformation, GlobalAlloc, "
          "malloc, calloc, realloc and BCryptGenRandom");
    const std::string dir = argv[2];
    check_descriptor(plugin);
    check_refused_depth(plugin, dir);
    check_session_memory_refused(plugin, dir);
    check_damaged_option_lists(plugin, dir);
    write_references(plugin, dir);
    for (const Reference& reference : kReferences)
        if (reference.png != nullptr) check_read_out(plugin, dir, reference);
    for (const Reference& reference : kReferences) sweep_allocations(plugin, dir, reference);
    std::printf("%s\n", failures == 0 ? "all checks held" : "some checks FAILED");
    return failures == 0 ? 0 : 1;
}
