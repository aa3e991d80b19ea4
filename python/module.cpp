// _vr8pdf: the command's export of pages, called from Python. The package
// vr8pdf (vr8pdf/__init__.py) turns keyword arguments into the command's option
// words and its inputs into files or pixel planes; this module parses the words
// with the command's own parser, checks the output as the command does and
// writes the document through the plug-in, without the GIL while pages are coded.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command/console.h"
#include "command/cores.h"
#include "command/export.h"
#include "command/job.h"
#include "command/option_table.h"
#include "command/option_words.h"
#include "command/output_facts.h"
#include "command/output_file.h"
#include "command/output_rule.h"
#include "command/passwords.h"
#include "command/settings.h"
#include "readers/image_reader.h"
#include "readers/pixel_source.h"

namespace py = pybind11;

// The vr8pdf command's own entry point (cli/vr8pdf.cpp), built into this module
// under this name: `python3 -m vr8pdf` is the command, option for option.
int vr8pdf_command_main(int argc, char** argv);

namespace {

// The plug-in, loaded once per process: a host loads it once and calls it from
// any thread.
struct LoadedPlugin {
    explicit LoadedPlugin(const std::string& path) : plugin(path) {
        if (!plugin.loaded()) return;
        PluginInfo info{0, host::record_error};
        plugin.get_ext(&info);
    }
    host::Plugin plugin;
};

const host::Plugin& load_plugin(const std::string& path) {
    static std::mutex mutex;
    static std::unique_ptr<LoadedPlugin> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded || !loaded->plugin.loaded()) loaded = std::make_unique<LoadedPlugin>(path);
    if (!loaded->plugin.loaded())
        throw std::runtime_error("cannot load the plug-in " + path + ": " + loaded->plugin.error());
    return loaded->plugin;
}

const char* result_name(command::DocumentResult result) {
    switch (result) {
        case command::DocumentResult::Written:
            return "written";
        case command::DocumentResult::Skipped:
            return "skipped";
        case command::DocumentResult::UsageError:
            return "usage";
        case command::DocumentResult::Failed:
            break;
    }
    return "failed";
}

const char* line_kind_name(command::LineKind kind) {
    switch (kind) {
        case command::LineKind::Notice:
            return "notice";
        case command::LineKind::Error:
            return "error";
        case command::LineKind::Info:
            break;
    }
    return "info";
}

// Copies a password out of a Python buffer straight into the zeroed string.
void take_password(const py::object& given, std::string& password) {
    if (given.is_none()) return;
    const py::buffer_info view = py::buffer(given).request();
    const auto* bytes = static_cast<const char*>(view.ptr);
    password.assign(bytes, bytes + view.size * view.itemsize);
}

reader::PixelKind pixel_kind(const std::string& name) {
    if (name == "gray") return reader::PixelKind::Gray8;
    if (name == "rgb") return reader::PixelKind::Rgb8;
    if (name == "bilevel") return reader::PixelKind::Bilevel;
    if (name == "packed") return reader::PixelKind::PackedBilevel;
    if (name == "indexed") return reader::PixelKind::Indexed8;
    if (name == "gray16") return reader::PixelKind::Gray16;
    if (name == "rgb16") return reader::PixelKind::Rgb16;
    throw py::value_error("unknown kind of pixels: " + name);
}

std::vector<RGBQUAD> palette_of(const py::object& given) {
    std::vector<RGBQUAD> palette;
    if (given.is_none()) return palette;
    const py::buffer_info view = py::buffer(given).request();
    const auto* rgb = static_cast<const uint8_t*>(view.ptr);
    const auto bytes = static_cast<size_t>(view.size * view.itemsize);
    for (size_t i = 0; i + 2 < bytes; i += 3)
        palette.push_back(RGBQUAD{rgb[i + 2], rgb[i + 1], rgb[i], 0});
    return palette;
}

// Everything a call holds on to while the GIL is released: the views of the
// pixels (released again with the GIL held), the records and lines it gathers.
struct Call {
    std::vector<std::unique_ptr<py::buffer_info>> views;
    std::vector<command::Input> inputs;
    std::mutex mutex;
    std::vector<command::PageRecord> pages;
    std::vector<std::pair<command::LineKind, std::string>> lines;
    bool interrupted = false;
    PyObject* signalError[3] = {nullptr, nullptr, nullptr};
};

// The plane's layout: an array's own shape and strides (never numbers that could
// reach outside it), or for a flat buffer of bytes (a PIL image's) the sizes
// given, checked to stay within it.
void lay_out_plane(const py::buffer_info& view, const py::tuple& given, reader::PixelPlane& plane) {
    const bool wide =
        plane.kind == reader::PixelKind::Gray16 || plane.kind == reader::PixelKind::Rgb16;
    if (view.itemsize != (wide ? 2 : 1))
        throw py::type_error(
            std::string(wide ? "16-bit pixels are items of 2 bytes" : "pixels are bytes") +
            ", not items of " + std::to_string(view.itemsize) + " bytes");
    if (view.ndim >= 2) {
        // Samples a pixel: gray or RGB, and alpha behind them.
        const bool rgb =
            plane.kind == reader::PixelKind::Rgb8 || plane.kind == reader::PixelKind::Rgb16;
        const py::ssize_t samples = (rgb ? 3 : 1) + (plane.alpha ? 1 : 0);
        if (view.ndim != (samples > 1 ? 3 : 2) || (samples > 1 && view.shape[2] != samples))
            throw py::value_error("the array's shape does not hold the pixels named");
        plane.height = static_cast<uint32_t>(std::min<py::ssize_t>(view.shape[0], UINT32_MAX));
        plane.width = static_cast<uint32_t>(std::min<py::ssize_t>(view.shape[1], UINT32_MAX));
        plane.rowStride = view.strides[0];
        plane.pixelStride = view.strides[1];
        plane.sampleStride = samples > 1 ? view.strides[2] : 0;
        return;
    }
    plane.width = given[3].cast<uint32_t>();
    plane.height = given[4].cast<uint32_t>();
    plane.rowStride = given[5].cast<std::ptrdiff_t>();
    plane.pixelStride = given[6].cast<std::ptrdiff_t>();
    plane.sampleStride = given[7].cast<std::ptrdiff_t>();
    reader::PlaneExtent extent;
    std::string error;
    if (!reader::plane_extent(plane, extent, error)) throw py::value_error(error);
    if (extent.lowest < 0 || extent.bytes > static_cast<size_t>(view.size))
        throw py::value_error("the pixels' sizes reach beyond their " + std::to_string(view.size) +
                              " bytes");
}

// A pixel plane over the buffer of `given` ("pixels", object, kind, width,
// height, row stride, pixel stride, sample stride, palette, pixels per metre,
// label), read in place: the source takes the rows from it block by block.
command::Input pixel_input(Call& call, const py::tuple& given) {
    auto view = std::make_unique<py::buffer_info>(py::buffer(given[1]).request());
    reader::PixelPlane plane;
    plane.data = static_cast<const uint8_t*>(view->ptr);
    const std::string kind = given[2].cast<std::string>();
    // "graya" and "rgba": gray or RGB samples with alpha behind them.
    plane.alpha = kind == "graya" || kind == "rgba";
    plane.kind = pixel_kind(kind == "graya" ? "gray" : kind == "rgba" ? "rgb" : kind);
    lay_out_plane(*view, given, plane);
    plane.palette = palette_of(given[8]);
    plane.pixelsPerMeter = given[9].cast<int32_t>();
    call.views.push_back(std::move(view));

    command::Input input;
    input.label = given[10].cast<std::string>();
    input.path = input.label;
    input.open = [plane](const reader::ReadOptions& options, std::string& error) {
        std::vector<std::unique_ptr<reader::ImageSource>> pages;
        reader::PixelPlane read = plane;
        read.eightBitSamples = !options.deepSamples;
        std::unique_ptr<reader::ImageSource> source =
            reader::open_pixels(read, error, options.keepAlpha);
        if (source) pages.push_back(std::move(source));
        return pages;
    };
    return input;
}

// ("file", path, label) or a pixel plane.
void take_inputs(Call& call, const py::list& inputs) {
    for (const py::handle& item : inputs) {
        const py::tuple given = py::reinterpret_borrow<py::tuple>(item);
        if (given[0].cast<std::string>() == "file") {
            call.inputs.push_back(
                command::Input{given[1].cast<std::string>(), given[2].cast<std::string>(), {}});
        } else {
            call.inputs.push_back(pixel_input(call, given));
        }
    }
}

py::dict page_dict(const command::PageRecord& record) {
    py::dict page;
    page["input"] = record.input;
    page["page"] = record.page;
    page["pages"] = record.pages;
    page["written"] = record.written;
    page["width"] = record.width;
    page["height"] = record.height;
    page["bit_count"] = record.bitCount;
    page["format"] = record.format;
    page["page_width"] = record.pageWidth;
    page["page_height"] = record.pageHeight;
    page["rotate"] = record.rotate;
    page["coding"] = record.coding;
    page["carried"] = record.carried;
    page["notes"] = record.notes;
    page["message"] = record.message;
    return page;
}

py::dict outcome_of(const char* result, const Call& call) {
    py::dict outcome;
    outcome["result"] = result;
    py::list lines;
    for (const auto& [kind, line] : call.lines)
        lines.append(py::make_tuple(line_kind_name(kind), line));
    outcome["messages"] = lines;
    py::list pages;
    for (const command::PageRecord& record : call.pages) pages.append(page_dict(record));
    outcome["pages"] = pages;
    return outcome;
}

py::dict usage_error(Call& call, const std::string& message) {
    call.lines.emplace_back(command::LineKind::Error, message);
    return outcome_of("usage", call);
}

// Python's signal handlers run between blocks: Ctrl-C makes the export stop at
// the next block and restore its output, and the KeyboardInterrupt is raised
// once the call returns. Only the main thread runs them.
bool python_asks_to_stop(Call& call) {
    if (call.interrupted) return true;
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&call.signalError[0], &call.signalError[1], &call.signalError[2]);
    call.interrupted = true;
    return true;
}

// What a conversion gives back to the package: how it ended, every line the
// user would have seen, in order, and a record of every page written or failed.
// `outputName`, when given, is the name the lines and the file identifier give
// the output written to `output`, a private file handed on in memory.
// The passwords of an encrypted output: the two given, never asked for.
command::PasswordOutcome given_passwords(const command::Settings& settings,
                                         const py::object& ownerPassword,
                                         const py::object& userPassword,
                                         command::Passwords& passwords, std::string& error) {
    // Without encryption a password would be dropped and the file written open.
    if (settings.encryptBits == 0 && (!ownerPassword.is_none() || !userPassword.is_none())) {
        error =
            "owner_password= and user_password= need encrypt=: without it the file is "
            "written open";
        return command::PasswordOutcome::UsageError;
    }
    if (settings.encryptBits == 0) return command::PasswordOutcome::Ready;
    command::Passwords given;
    given.ownerGiven = given.userGiven = true;
    take_password(ownerPassword, given.owner);
    take_password(userPassword, given.user);
    // Nothing is asked for, so anything but Ready is a usage error.
    if (command::gather_passwords(settings, given, passwords, error) !=
        command::PasswordOutcome::Ready)
        return command::PasswordOutcome::UsageError;
    return command::PasswordOutcome::Ready;
}

// What a conversion gives back to the package: how it ended, every line the
// user would have seen, in order, and a record of every page written or failed.
// `outputName`, when given, is the name the lines and the file identifier give
// the output written to `output`: a private file handed on in memory, or a
// batch's output reached through the folder it checked. With
// `refuseOutputLink`, a symbolic link as the output is refused, not followed.
py::dict convert(const std::vector<std::string>& words, const std::string& output,
                 const py::list& inputs, const py::object& ownerPassword,
                 const py::object& userPassword, const std::string& pluginPath,
                 const std::string& outputName, bool refuseOutputLink) {
    Call call;
    take_inputs(call, inputs);

    std::vector<std::string> arguments = words;
    arguments.insert(arguments.end(), {"-o", output, "--"});
    for (const command::Input& input : call.inputs)
        arguments.push_back(input.open ? std::string("<pixels>") : input.path);

    command::JobFront front;
    front.passwords = [&](const command::Settings& settings, command::Passwords& passwords,
                          std::string& error) {
        return given_passwords(settings, ownerPassword, userPassword, passwords, error);
    };
    front.loadPlugin = [&pluginPath](std::string&) { return &load_plugin(pluginPath); };
    front.lines = [&call](command::LineKind kind, const std::string& line) {
        std::lock_guard<std::mutex> lock(call.mutex);
        call.lines.emplace_back(kind, line);
    };
    front.pageProgress = false;
    front.onPage = [&call](const command::PageRecord& record) {
        std::lock_guard<std::mutex> lock(call.mutex);
        call.pages.push_back(record);
    };
    front.interruptCheck = [&call] { return python_asks_to_stop(call); };
    front.stopped = [&call] { return call.interrupted; };
    front.whileWriting = [](const std::function<void()>& write) {
        py::gil_scoped_release released;
        write();
    };
    front.outputName = outputName;
    front.outputLinkRefused = refuseOutputLink;

    const command::JobOutcome outcome = command::run_job(front, arguments, std::move(call.inputs));
    if (outcome.ending != command::JobOutcome::Ending::Done)
        return usage_error(call, outcome.message);
    if (outcome.interrupted) {
        PyErr_Restore(call.signalError[0], call.signalError[1], call.signalError[2]);
        throw py::error_already_set();
    }
    return outcome_of(result_name(outcome.result), call);
}

py::list options() {
    py::list table;
    for (const command::OptionEntry& entry : command::option_table()) {
        py::dict option;
        option["option"] = entry.longName;
        option["short"] = entry.shortName != 0
                              ? py::object(py::str(std::string(1, entry.shortName)))
                              : py::object(py::none());
        option["argument"] = entry.valueName != nullptr ? py::object(py::str(entry.valueName))
                                                        : py::object(py::none());
        option["optional_argument"] = entry.optionalValue;
        option["help"] = entry.help;
        table.append(option);
    }
    return table;
}

std::string describe_output(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return command::describe_output(command::OutputFacts{});
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return command::special_file_kind(status.st_mode);
    }
    const command::OutputFacts facts = command::read_output_facts(fd);
    ::close(fd);
    return command::describe_output(facts);
}

// The command run in this process with `arguments` after its name: its exit status.
int run_command(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"vr8pdf"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    py::gil_scoped_release released;
    const int status = vr8pdf_command_main(static_cast<int>(words.size()), argv.data());
    // The command has given its status already; a line it could not get out is not
    // one more failure.
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    return status;
}

}  // namespace

PYBIND11_MODULE(_vr8pdf, module) {
    module.doc() = "The vr8pdf command's export of pages through VR8PDF.del";
    module.def("convert", &convert, py::arg("words"), py::arg("output"), py::arg("inputs"),
               py::arg("owner_password"), py::arg("user_password"), py::arg("plugin"),
               py::arg("output_name") = std::string(), py::arg("refuse_output_link") = false);
    module.def("run_command", &run_command, py::arg("arguments"));
    module.attr("__version__") = VR8PDF_VERSION;
    module.def("options", &options);
    module.def("each_output_name", &command::each_output_name, py::arg("directory"),
               py::arg("input"));
    module.def("describe_output", &describe_output, py::arg("path"));
    module.def("pixels_per_meter", &command::pixels_per_meter, py::arg("dots_per_inch"));
    // A file object is followed as standard input is: recognised by its first
    // bytes, kept only as far as its format goes.
    py::class_<reader::StreamEnd>(module, "StreamEnd")
        .def(py::init([](const py::bytes& first) {
                 const std::string bytes = first;
                 return std::make_unique<reader::StreamEnd>(
                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
             }),
             py::arg("first"))
        .def("recognised", &reader::StreamEnd::recognised)
        .def("take", [](reader::StreamEnd& end, const py::buffer& chunk) {
            const py::buffer_info bytes = chunk.request();
            return end.take(static_cast<const uint8_t*>(bytes.ptr),
                            static_cast<size_t>(bytes.size * bytes.itemsize));
        });
    module.attr("STREAM_START_BYTES") = reader::kStreamStartBytes;
    module.attr("MAX_STREAM_BYTES") = reader::kMaxStreamBytes;
}
