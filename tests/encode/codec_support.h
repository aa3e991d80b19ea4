// Helpers of the DCT and TIFF coder tests: the pixels real readers decode, the
// plug-in's own entry points as a host::Plugin (so that allocation faults and
// the session's internals are in reach), and a watch on the standard error
// stream.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/platform_test_controls.h"
#include "test_support.h"

namespace codec_support {

using namespace testing_support;

// " -upw user" style password arguments, empty without a password.
inline std::string password_argument(const char* flag, const std::string& password) {
    return password.empty() ? std::string() : " " + std::string(flag) + " " + password;
}


struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::string message;
};

// The page's image as poppler extracts it (PBM for bilevel images, else PPM).
inline Decoded poppler_image(const std::string& pdf, const TempDir& dir,
                             const std::string& password = "") {
    Decoded decoded;
    const std::string prefix = dir.file("poppler");
    const CommandResult run = run_command("pdfimages" + password_argument("-upw", password) + " " +
                                          quoted(pdf) + " " + quoted(prefix));
    decoded.message = run.output;
    if (run.status != 0) return decoded;
    PnmImage pnm;
    if (!read_pnm(prefix + "-000.pbm", pnm) && !read_pnm(prefix + "-000.ppm", pnm)) return decoded;
    std::remove((prefix + "-000.pbm").c_str());
    std::remove((prefix + "-000.ppm").c_str());
    decoded.ok = true;
    decoded.width = pnm.width;
    decoded.height = pnm.height;
    decoded.rgb = rgb_samples(pnm);
    return decoded;
}

// The page as mupdf draws it at 72 dpi: one device pixel per image pixel for a
// page without resolution.
inline Decoded mupdf_page(const std::string& pdf, const TempDir& dir,
                          const std::string& password = "") {
    Decoded decoded;
    const std::string out = dir.file("mupdf.ppm");
    const CommandResult run =
        run_command("mutool draw -q -A 0 -r 72" + password_argument("-p", password) + " -o " +
                    quoted(out) + " " + quoted(pdf));
    decoded.message = run.output;
    PnmImage pnm;
    if (run.status != 0 || !read_pnm(out, pnm)) return decoded;
    decoded.ok = true;
    decoded.width = pnm.width;
    decoded.height = pnm.height;
    decoded.rgb = rgb_samples(pnm);
    return decoded;
}

// The page's image as pdf.js decodes it; a file with more or fewer images than
// one is not ok.
inline Decoded pdfjs_image(const std::string& pdf, const std::string& password = "") {
    Decoded decoded;
    PdfjsImages run = pdfjs_images(pdf, password);
    decoded.message = run.message;
    if (!run.ok) return decoded;
    if (run.images.size() != 1) {
        decoded.message = "pdf.js finds " + std::to_string(run.images.size()) + " images";
        return decoded;
    }
    decoded.ok = true;
    decoded.width = run.images[0].width;
    decoded.height = run.images[0].height;
    decoded.rgb = std::move(run.images[0].samples);
    return decoded;
}

inline CommandResult qpdf_check(const std::string& pdf, const std::string& password = "") {
    return run_command("qpdf --check" +
                       (password.empty() ? std::string() : " --password=" + password) + " " +
                       quoted(pdf));
}

// The plug-in's entry points as linked into the test program. Its allocations
// count on the test's thread, so platform_fail_allocations_after reaches them.
inline const host::Plugin& linked_plugin() {
    static host::Plugin* linked = [] {
        auto* p = new host::Plugin("/nonexistent/VR8PDF.del");
        p->get_ext = VRXDLget_ext;
        p->get_ver = VRXDLget_ver;
        p->begin_write = VRXDLbegin_write;
        p->write_block = VRXDLwrite_block;
        p->end_write = VRXDLend_write;
        PluginInfo info{0, host::record_error};
        VRXDLget_ext(&info);
        return p;
    }();
    return *linked;
}

// Whatever is written to the standard error stream (descriptor 2) while it lives.
class StderrWatch {
public:
    StderrWatch() {
        std::fflush(stderr);
        char name[] = "/tmp/vr8pdf-stderr-XXXXXX";
        const int file = mkstemp(name);
        path_ = name;
        saved_ = dup(2);
        dup2(file, 2);
        close(file);
    }
    ~StderrWatch() {
        restore();
        unlink(path_.c_str());
    }
    StderrWatch(const StderrWatch&) = delete;
    StderrWatch& operator=(const StderrWatch&) = delete;

    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// The number of the plug-in's allocations that VRXDLbegin_write makes for
// `bitmap` with `options`, when none is refused.
inline long allocations_of_begin(const std::string& path, host::BitmapInfo& bitmap,
                                 const host::Options* options) {
    unlink(path.c_str());
    platform_fail_allocations_after(-1);
    void* session = VRXDLbegin_write(path.c_str(), host::posix_io(), path.c_str(), bitmap.get(),
                                     options != nullptr ? options->list() : nullptr, 0);
    const long made = platform_allocation_count();
    ExportResult result{};
    if (session != nullptr) VRXDLend_write(session, &result);
    platform_fail_allocations_after(-1);
    unlink(path.c_str());
    host::take_errors();
    return made;
}

// One export that must succeed without a report; the image stream's bytes.
inline std::string export_stream(const std::string& pdf, TestImage& image,
                                 const host::Options* options, int32_t blockRows = 0) {
    host::take_errors();
    const host::ExportRun run = export_image(plugin(), pdf, image, options, blockRows);
    EXPECT_TRUE(run.started);
    for (const int32_t result : run.blockResults) EXPECT_EQ(result, VRXDL_DONE);
    EXPECT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    const std::string bytes = read_file(pdf);
    EXPECT_EQ(run.fileLength, bytes.size());
    return stream_with(bytes, "/Subtype /Image");
}

}  // namespace codec_support
