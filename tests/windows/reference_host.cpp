// A Windows host for the shipped VR8PDF.del: it loads the DLL with LoadLibrary,
// finds the five entry points with GetProcAddress, hands over Win32 file
// callbacks and option lists in the layout of Microsoft's standard library,
// checks the boundary (descriptor, version, error reports with the module
// handle, the session as a movable global memory handle) and writes the
// reference exports, which must equal every other build's byte for byte.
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

DWORD WINAPI fixed_tick_count() { return kTickCount; }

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

using GlobalAllocFunction = HGLOBAL(WINAPI*)(UINT, SIZE_T);
GlobalAllocFunction systemGlobalAlloc = nullptr;
bool failGlobalAlloc = false;
UINT lastGlobalAllocFlags = 0;

HGLOBAL WINAPI watched_global_alloc(UINT flags, SIZE_T bytes) {
    lastGlobalAllocFlags = flags;
    if (failGlobalAlloc) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return systemGlobalAlloc(flags, bytes);
}

bool take_over_imports(HMODULE dll) {
    void* original = nullptr;
    const bool replaced =
        replace_import(dll, "KERNEL32.dll", "GetTickCount", reinterpret_cast<const void*>(&fixed_tick_count)) &&
        replace_import(dll, "KERNEL32.dll", "GetLocalTime", reinterpret_cast<const void*>(&fixed_local_time)) &&
        replace_import(dll, "KERNEL32.dll", "GetTimeZoneInformation",
                       reinterpret_cast<const void*>(&fixed_time_zone)) &&
        replace_import(dll, "KERNEL32.dll", "GlobalAlloc",
                       reinterpret_cast<const void*>(&watched_global_alloc), &original);
    systemGlobalAlloc = reinterpret_cast<GlobalAllocFunction>(original);
    return replaced && systemGlobalAlloc != nullptr;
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
        for (const Option& option : options) entries[option.key] = image_.value(option.kind, option.bytes);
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
    Bitmap(uint16_t bits, const std::vector<RGBQUAD>& colors)
        : storage_(sizeof(BITMAPINFOHEADER) + (colors.size() + 1) * sizeof(RGBQUAD)) {
        BITMAPINFOHEADER& header = get()->bmiHeader;
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = kWidth;
        header.biHeight = kHeight;
        header.biPlanes = 1;
        header.biBitCount = bits;
        header.biXPelsPerMeter = kPixelsPerMeter;
        header.biYPelsPerMeter = kPixelsPerMeter;
        header.biClrUsed = static_cast<DWORD>(colors.size());
        if (!colors.empty()) std::memcpy(get()->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
    }
    BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(storage_.data()); }

private:
    std::vector<uint8_t> storage_;
};

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

uint32_t file_length(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

// ---- Checks -------------------------------------------------------------------------

void check_descriptor(const Plugin& plugin) {
    PluginInfo info{0, &record_error};
    const char* descriptor = plugin.get_ext(&info);
    check(descriptor != nullptr && std::strcmp(descriptor, "PDF;Portable Document Format (*.pdf)") == 0,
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
    Bitmap bitmap(16, {});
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
    Bitmap bitmap(kReferences[0].bits, image.colors);
    HostOptions options({});
    const std::string path = dir + "\\no-memory.pdf";
    failGlobalAlloc = true;
    void* session = plugin.begin_write(path.c_str(), win32_io(), "no-memory.pdf", bitmap.get(),
                                       options.list(), 0);
    failGlobalAlloc = false;
    check(session == nullptr && reported_codes() == std::vector<int32_t>{4, 2} && !file_exists(path),
          "no global memory for the session: codes 4 and 2, no session, no file");
}

// One page of `reference`; `watchHandle` also checks the session handle between
// the calls.
bool export_page(const Plugin& plugin, const std::string& path, const Reference& reference,
                 uint32_t seed, bool watchHandle) {
    Image image = image_for(reference, seed);
    Bitmap bitmap(reference.bits, image.colors);
    HostOptions options(options_for(reference));
    void* session = plugin.begin_write(path.c_str(), win32_io(), file_name(reference).c_str(),
                                       bitmap.get(), options.list(), 0);
    if (session == nullptr) return false;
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
    bool taken = true;
    for (int32_t top = 0; top < kHeight; top += kBlockRows) {
        if (watchHandle) unlocked = unlocked && (GlobalFlags(handle) & GMEM_LOCKCOUNT) == 0;
        const int32_t count = kHeight - top < kBlockRows ? kHeight - top : kBlockRows;
        ProgressRecord progress{};
        taken = plugin.write_block(session, count, stride,
                                   image.rows.data() + static_cast<size_t>(kHeight - top - count) * image.rowSize,
                                   &progress) == VRXDL_DONE &&
                taken;
    }
    if (watchHandle) unlocked = unlocked && (GlobalFlags(handle) & GMEM_LOCKCOUNT) == 0;
    ExportResult result{};
    const int32_t ended = plugin.end_write(session, &result);
    if (watchHandle) {
        check(unlocked, "every call unlocks the session before it returns");
        check(GlobalFlags(handle) == GMEM_INVALID_HANDLE, "VRXDLend_write frees the session");
    }
    return taken && ended == VRXDL_DONE && result.fileLength == file_length(path);
}

void write_references(const Plugin& plugin, const std::string& dir) {
    bool watched = false;
    for (const Reference& reference : kReferences) {
        const std::string path = dir + "\\" + file_name(reference);
        DeleteFileA(path.c_str());
        bool written = true;
        for (int page = 0; page < reference.pages; ++page) {
            written = export_page(plugin, path, reference, static_cast<uint32_t>(page + 1), !watched) &&
                      written;
            watched = true;
        }
        check(written, "reference " + file_name(reference) + " written, " +
                           std::to_string(reference.pages) + " page(s)");
    }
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
          "the DLL imports GetTickCount, GetLocalTime, GetTimeZoneInformation and GlobalAlloc");
    const std::string dir = argv[2];
    check_descriptor(plugin);
    check_refused_depth(plugin, dir);
    check_session_memory_refused(plugin, dir);
    write_references(plugin, dir);
    std::printf("%s\n", failures == 0 ? "all checks held" : "some checks FAILED");
    return failures == 0 ? 0 : 1;
}
