/* The coverage-guided entry: every input is one scripted run (drive.h); a run
 * whose checks fail aborts with its report, so libFuzzer keeps the input. */
#include <cstdio>
#include <cstdlib>

#include "drive.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The plugin prints the ISP push results to standard output; libFuzzer
    // reports on standard error.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzdrive::Outcome outcome = fuzzdrive::run(data, size);
    if (!outcome.problems.empty()) {
        fprintf(stderr, "scripted run failed its checks:\n%s", outcome.problems.c_str());
        abort();
    }
    return 0;
}
