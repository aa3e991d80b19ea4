#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace host {

// ---- Options ----------------------------------------------------------------

Options::~Options() {
    for (auto& entry : storage_)
        if (!entry.second->bytes.empty())
            explicit_bzero(entry.second->bytes.data(), entry.second->bytes.size());
}

Options& Options::raw(const std::string& key, uint32_t kind, std::vector<uint8_t> bytes) {
    remove(key);
    auto stored = std::make_unique<Stored>();
    stored->bytes = std::move(bytes);
    stored->value.kind = kind;
    stored->value.length = static_cast<uint32_t>(stored->bytes.size());
    stored->value.data = stored->bytes.empty() ? nullptr : stored->bytes.data();
    list_[key] = &stored->value;
    storage_[key] = std::move(stored);
    return *this;
}

Options& Options::text(const std::string& key, const std::string& value) {
    // Sized once: a grown vector would leave a copy of a password in freed memory.
    std::vector<uint8_t> bytes(value.size() + 1, 0);
    std::memcpy(bytes.data(), value.data(), value.size());
    return raw(key, VRXDL_KIND_TEXT, std::move(bytes));
}

namespace {
std::vector<uint8_t> little_endian(uint32_t value, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}
}  // namespace

Options& Options::flag(const std::string& key, uint32_t value) {
    return raw(key, VRXDL_KIND_FLAG, little_endian(value, 4));
}
Options& Options::byte(const std::string& key, uint8_t value) {
    return raw(key, VRXDL_KIND_BYTE, little_endian(value, 1));
}
Options& Options::word(const std::string& key, uint32_t value) {
    return raw(key, VRXDL_KIND_WORD, little_endian(value, 4));
}
Options& Options::number(const std::string& key, uint32_t value) {
    return raw(key, VRXDL_KIND_LONG, little_endian(value, 4));
}
Options& Options::descriptor(const std::string& key, uint32_t capacity) {
    std::vector<uint8_t> bytes = little_endian(VRXDL_DESCRIPTOR_MARK, 4);
    const std::vector<uint8_t> size = little_endian(capacity, 4);
    bytes.insert(bytes.end(), size.begin(), size.end());
    bytes.resize(12, 0);
    return raw(key, 0, std::move(bytes));
}
Options& Options::borrowed(const std::string& key, uint32_t kind, const uint8_t* data,
                           uint32_t length) {
    remove(key);
    auto stored = std::make_unique<Stored>();
    stored->value.kind = kind;
    stored->value.length = length;
    stored->value.data = const_cast<uint8_t*>(data);
    list_[key] = &stored->value;
    storage_[key] = std::move(stored);
    return *this;
}
Options& Options::missing_value(const std::string& key) {
    remove(key);
    list_[key] = nullptr;
    return *this;
}
void Options::remove(const std::string& key) {
    list_.erase(key);
    const auto stored = storage_.find(key);
    if (stored == storage_.end()) return;
    if (!stored->second->bytes.empty())
        explicit_bzero(stored->second->bytes.data(), stored->second->bytes.size());
    storage_.erase(stored);
}

// ---- Bitmaps ----------------------------------------------------------------

uint32_t row_size(int32_t width, uint16_t bitCount) {
    const uint64_t bits = static_cast<uint64_t>(bitCount) * static_cast<uint32_t>(width);
    return static_cast<uint32_t>((bits + 31) / 32 * 4);
}

BitmapInfo::BitmapInfo(int32_t width, int32_t height, uint16_t bitCount,
                       const std::vector<RGBQUAD>& colors, int32_t pixelsPerMeter) {
    const size_t entries = colors.empty() ? 1 : colors.size();
    storage_.assign((sizeof(BITMAPINFOHEADER) + entries * sizeof(RGBQUAD) + 3) / 4, 0);
    BITMAPINFOHEADER& h = header();
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bitCount;
    h.biSizeImage = 0;
    h.biXPelsPerMeter = pixelsPerMeter;
    h.biYPelsPerMeter = pixelsPerMeter;
    h.biClrUsed = static_cast<uint32_t>(colors.size());
    if (!colors.empty())
        std::memcpy(get()->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
}

std::vector<uint8_t> bottom_up(const std::vector<uint8_t>& topDown, uint32_t rowSize) {
    std::vector<uint8_t> flipped(topDown.size());
    const size_t rows = rowSize == 0 ? 0 : topDown.size() / rowSize;
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(flipped.data() + (rows - 1 - r) * rowSize, topDown.data() + r * rowSize,
                    rowSize);
    return flipped;
}

// ---- Error reports ----------------------------------------------------------

namespace {
thread_local std::vector<ErrorReport> reports;
}

// Called from inside the plug-in: nothing may be thrown back through it.
void record_error(void* /*module*/, int32_t code, const char* moduleTag, void* datum) noexcept {
    try {
        reports.push_back({code, moduleTag != nullptr ? moduleTag : "", datum});
    } catch (...) {
    }
}

std::vector<ErrorReport> take_errors() {
    std::vector<ErrorReport> taken;
    taken.swap(reports);
    return taken;
}

// ---- The plug-in --------------------------------------------------------------

Plugin::Plugin(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        const char* fromEnvironment = std::getenv("VR8PDF_PLUGIN");
        file = fromEnvironment != nullptr ? fromEnvironment : "VR8PDF.del";
    }
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = dlerror();
        error_ = message != nullptr ? message : "cannot load " + file;
        return;
    }
    get_ext = reinterpret_cast<VRXDLget_ext_fn>(dlsym(handle_, "VRXDLget_ext"));
    get_ver = reinterpret_cast<VRXDLget_ver_fn>(dlsym(handle_, "VRXDLget_ver"));
    begin_write = reinterpret_cast<VRXDLbegin_write_fn>(dlsym(handle_, "VRXDLbegin_write"));
    write_block = reinterpret_cast<VRXDLwrite_block_fn>(dlsym(handle_, "VRXDLwrite_block"));
    end_write = reinterpret_cast<VRXDLend_write_fn>(dlsym(handle_, "VRXDLend_write"));
    if (!get_ext || !get_ver || !begin_write || !write_block || !end_write) {
        error_ = file + " lacks an entry point";
        dlclose(handle_);
        handle_ = nullptr;
    }
}

Plugin::~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
}

ExportRun run_export(const Plugin& plugin, const ExportRequest& request) {
    ExportRun run;
    BITMAPINFOHEADER& header = request.bitmap->header();
    void* session = plugin.begin_write(
        request.path.c_str(), posix_io(), request.path.c_str(), request.bitmap->get(),
        request.options != nullptr ? request.options->list() : nullptr, 0);
    if (session == nullptr) return run;
    run.started = true;
    const int32_t height = header.biHeight;
    const uint32_t stride = row_size(header.biWidth, header.biBitCount);
    const int32_t blockRows = request.blockRows > 0 ? request.blockRows : height;
    ProgressRecord quiet{};
    quiet.step = 0x7FFFFFFF;
    ProgressRecord* progress = request.progress != nullptr ? request.progress : &quiet;
    // Blocks go from the top of the image down; each holds its rows bottom-up.
    for (int32_t top = 0; request.rows != nullptr && top < height; top += blockRows) {
        const int32_t count = height - top < blockRows ? height - top : blockRows;
        uint8_t* block = const_cast<uint8_t*>(request.rows->data()) +
                         static_cast<size_t>(height - top - count) * stride;
        run.blockResults.push_back(
            plugin.write_block(session, count, static_cast<int32_t>(stride), block, progress));
        if (request.alpha == nullptr) continue;
        const uint32_t alphaStride = row_size(header.biWidth, 8);
        uint8_t* alpha = const_cast<uint8_t*>(request.alpha->data()) +
                         static_cast<size_t>(height - top - count) * alphaStride;
        run.blockResults.push_back(
            plugin.write_block(session, count, static_cast<int32_t>(alphaStride), alpha, progress));
    }
    run.writesBeforeEnd = io_counters().writes;
    ExportResult result{};
    run.endResult = plugin.end_write(session, &result);
    run.fileLength = result.fileLength;
    return run;
}

}  // namespace host
