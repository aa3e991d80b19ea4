// Exports side by side: one loaded plug-in, many threads, each with its own
// sessions and files. Run under ThreadSanitizer too (see scripts/test.sh).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support.h"

using namespace testing_support;

namespace {

constexpr int kThreads = 16;
constexpr int kExportsPerThread = 50;

struct Job {
    uint16_t bits;
    const char* compress;  // null: the depth's default
    const char* encrypt;   // null, or the strength's option
    bool lossy;
};

const Job kJobs[] = {
    {1, nullptr, nullptr, false},           {1, "CCITTFax3Decode", "ENCRYPT_40", false},
    {1, "RunLengthDecode", nullptr, false}, {4, nullptr, "ENCRYPT_128", false},
    {8, "LZWDecode", nullptr, false},       {8, nullptr, "ENCRYPT_40", false},
    {24, nullptr, nullptr, true},           {24, "FLATE", "ENCRYPT_128", false},
    {24, "LZWDecode", nullptr, false},      {24, nullptr, "ENCRYPT_128", true},
};

struct Written {
    std::string path;
    TestImage image;
    const Job* job;
    int32_t result;
};

Written export_one(const std::string& folder, int thread, int index) {
    const Job& job = kJobs[(thread + index) % std::size(kJobs)];
    Written written{folder + "/t" + std::to_string(thread) + "-" + std::to_string(index) + ".pdf",
                    random_image(13 + index % 5, 9 + thread % 4, job.bits,
                                 job.bits == 24 ? 0 : (job.bits == 1 ? 2 : (1u << job.bits)),
                                 static_cast<uint32_t>(thread * 1000 + index)),
                    &job, -1};
    if (job.lossy) {
        for (size_t i = 0; i < written.image.topDown.size(); ++i)
            written.image.topDown[i] = static_cast<uint8_t>(i % 61 + 90);
        compute_expected_rgb(written.image);
    }
    host::Options options;
    if (job.compress) options.text("PDF_COMPRESS", job.compress);
    if (job.encrypt) options.text(job.encrypt, "owner");
    written.result = export_image(plugin(), written.path, written.image, &options, 4).endResult;
    return written;
}

// qpdf accepts the file and poppler decodes its image to the source.
std::string problem_with(const Written& written) {
    if (written.result != VRXDL_DONE) return "export result " + std::to_string(written.result);
    const CommandResult check = run_command("qpdf --check '" + written.path + "'");
    if (check.status != 0) return check.output;
    const std::string prefix = written.path + "-img";
    if (run_command("pdfimages '" + written.path + "' '" + prefix + "'").status != 0)
        return "pdfimages failed";
    PnmImage pnm;
    if (!read_pnm(prefix + "-000.ppm", pnm) && !read_pnm(prefix + "-000.pbm", pnm))
        return "no image";
    const std::vector<uint8_t> rgb = rgb_samples(pnm);
    const std::vector<uint8_t>& expected = written.image.expectedRgb;
    if (rgb.size() != expected.size()) return "image size differs";
    if (!written.job->lossy) return rgb == expected ? "" : "pixels differ";
    double difference = 0;
    for (size_t i = 0; i < rgb.size(); ++i) difference += std::abs(rgb[i] - expected[i]);
    return difference / static_cast<double>(rgb.size()) < 8.0 ? "" : "DCT error too large";
}

TEST(Parallel, ManyThreadsExportThroughOnePlugin) {
    ASSERT_TRUE(plugin().loaded());
    TempDir dir;
    std::vector<std::vector<Written>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kExportsPerThread; ++i)
                results[t].push_back(export_one(dir.path(), t, i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(host::open_handle_count(), 0u);

    // The readers check every file, a few at a time.
    std::vector<std::future<std::vector<std::string>>> checks;
    for (int t = 0; t < kThreads; ++t) {
        checks.push_back(std::async(std::launch::async, [&, t] {
            std::vector<std::string> problems;
            for (const Written& written : results[t]) {
                const std::string problem = problem_with(written);
                if (!problem.empty()) problems.push_back(written.path + ": " + problem);
            }
            return problems;
        }));
        if (checks.size() == 4 || t == kThreads - 1) {
            for (auto& check : checks)
                for (const std::string& problem : check.get()) ADD_FAILURE() << problem;
            checks.clear();
        }
    }
}

}  // namespace
