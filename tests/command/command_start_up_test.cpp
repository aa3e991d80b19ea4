// What a run of the command loads before its first page: only the libraries its
// inputs need. The loader's own report (LD_DEBUG=files) names every library it
// maps and who asked for it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "command_runs.h"
#include "test_support.h"

namespace {

using command_runs::contains;
using command_runs::page_count;
using command_runs::vr8pdf;
using testing_support::CommandResult;
using testing_support::quoted;
using testing_support::TempDir;

// The inputs of the fuzzers' corpus: small files of every format.
std::string corpus_file(const std::string& name) {
    return command_runs::source_folder() + "/tests/fuzz/corpus/image_readers/" + name;
}

// The run's output with the loader's report of every library it mapped.
CommandResult run_reporting_loads(const std::string& arguments) {
    return vr8pdf(arguments, "LD_DEBUG=files");
}

bool loaded(const CommandResult& run, const std::string& soname) {
    return contains(run.output, "file=" + soname);
}

// The libraries that only GIF, WebP, JPEG 2000 and colour-managed inputs need.
const char* const kInputLibraries[] = {VR8PDF_GIF_SONAME, VR8PDF_WEBPDEMUX_SONAME,
                                       VR8PDF_OPENJPEG_SONAME, VR8PDF_LCMS2_SONAME};

TEST(StartUp, CarriedFaxPageMapsNoLibraryOfOtherInputs) {
    TempDir dir;
    const std::string pdf = dir.file("fax.pdf");
    const CommandResult run =
        run_reporting_loads("-o " + quoted(pdf) + " " + quoted(corpus_file("g4.tif")));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "CCITT G4")) << run.output;
    // The plug-in carries the AES and SHA-2 functions of its AES-256 files.
    EXPECT_FALSE(loaded(run, "libnettle.so")) << run.output;
    for (const char* soname : kInputLibraries)
        EXPECT_FALSE(loaded(run, soname)) << soname << "\n" << run.output;
}

struct InputNeed {
    const char* input;
    const char* options;
    const char* soname;
};

TEST(StartUp, EachInputLoadsTheLibraryItNeedsWhenItComes) {
    const InputNeed needs[] = {
        {"one_frame.gif", "", VR8PDF_GIF_SONAME},
        {"lossy.webp", "", VR8PDF_WEBPDEMUX_SONAME},
        {"jpx_rgb.jp2", "-c flate", VR8PDF_OPENJPEG_SONAME},
        // Carried: the plug-in loads it to check the data.
        {"jpx_rgb.jp2", "", VR8PDF_OPENJPEG_SONAME},
        {"icc_profile.png", "--to-srgb", VR8PDF_LCMS2_SONAME},
    };
    for (const InputNeed& need : needs) {
        TempDir dir;
        const std::string pdf = dir.file("page.pdf");
        const CommandResult run =
            run_reporting_loads(std::string(need.options) + " -o " + quoted(pdf) + " " +
                                quoted(corpus_file(need.input)));
        ASSERT_EQ(run.status, 0) << need.input << "\n" << run.output;
        EXPECT_EQ(page_count(pdf), 1) << need.input;
        EXPECT_TRUE(loaded(run, need.soname)) << need.input << "\n" << run.output;
    }
}

// Where the library stands on this machine, as the loader finds it.
std::string library_file(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return "";
    link_map* map = nullptr;
    std::string file;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) file = map->l_name;
    dlclose(handle);
    return file;
}

struct MissingLibrary {
    const char* soname;
    const char* input;
};

// A library missing (an empty file in its place, in a mount namespace of the
// run's own): the input that needs it fails with the library's name, the other
// input still becomes its page. A carried JPEG 2000 file is refused by the
// plug-in's check, then fails in the command's reader.
TEST(StartUp, MissingLibraryFailsOnlyTheInputThatNeedsIt) {
    if (vr8pdf("--version", "unshare -m true &&").status != 0)
        GTEST_SKIP() << "no mount namespace for this user";
    const MissingLibrary missing[] = {
        {VR8PDF_GIF_SONAME, "one_frame.gif"},
        {VR8PDF_WEBPDEMUX_SONAME, "lossy.webp"},
        {VR8PDF_OPENJPEG_SONAME, "jpx_rgb.jp2"},
    };
    for (const MissingLibrary& m : missing) {
        const std::string library = library_file(m.soname);
        ASSERT_FALSE(library.empty()) << m.soname;
        TempDir dir;
        const std::string pdf = dir.file("both.pdf");
        const CommandResult run = vr8pdf(
            "-o " + quoted(pdf) + " " + quoted(corpus_file(m.input)) + " " +
                quoted(corpus_file("g4.tif")),
            "unshare -m sh -c 'mount --bind /dev/null \"$1\" && shift && exec env \"$@\"' sh " +
                quoted(library));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(
            contains(run.output, std::string(m.input) + ": " + m.soname + " cannot be loaded"))
            << run.output;
        EXPECT_EQ(page_count(pdf), 1) << run.output;
    }
}

// The compiler's run time asks the processor for its features in a constructor
// of every program and library that links its probe, whether or not a vector
// kernel ever runs; in a virtual machine each question traps to the hypervisor.
// glibc's loader has the answers already.
TEST(StartUp, NeitherCommandNorPluginProbesTheProcessorWhenLoaded) {
#if defined(__x86_64__) || defined(__i386__)
    for (const std::string& binary :
         {command_runs::command_path(), command_runs::build_folder() + "/VR8PDF.del"}) {
        const CommandResult symbols =
            testing_support::run_command("readelf --syms --wide " + quoted(binary) + " 2>&1");
        ASSERT_EQ(symbols.status, 0) << symbols.output;
        EXPECT_FALSE(contains(symbols.output, "__cpu_indicator_init")) << binary;
    }
#else
    GTEST_SKIP() << "no x86 processor probe on this machine";
#endif
}

}  // namespace
