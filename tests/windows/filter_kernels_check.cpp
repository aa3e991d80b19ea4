// The row filters' vector kernels against the portable loops in the Windows
// build, run under Wine by run_under_wine.sh: the comparisons of the Linux
// suite's png_row_filter_test, on the kernels this processor runs in a 32-bit
// Windows program. Exit status 0 when every kernel set agrees.
#include <cstdio>
#include <string>
#include <vector>

#include "png_filter_checks.h"

int main() {
    const std::vector<PngFilterKernels> all = filter_checks::kernels_to_check();
    if (all.empty() || std::string(all[0].name) != "portable") {
        std::printf("FAILED: no portable row filter kernels\n");
        return 1;
    }
    int failures = 0;
    for (const PngFilterKernels& kernels : all) {
        for (const std::string& failure :
             {filter_checks::check_every_width_and_placement(kernels, all[0]),
              filter_checks::check_wide_rows(kernels, all[0])}) {
            if (failure.empty()) continue;
            std::printf("FAILED: %s\n", failure.c_str());
            ++failures;
        }
        std::printf("row filter kernels %s: %s\n", kernels.name, failures == 0 ? "ok" : "differ");
    }
    return failures == 0 ? 0 : 1;
}
