// A whole update on the simulated appliance with a large root archive,
// against the floor measured in the same appliance on the same files (see
// update_bench.h). Reports both times, their ratio without the fixed
// 5-second relock pause, and the tool's peak resident memory. `make bench`
// prints the same measurement as rows of its table (bench_table).
//
// Usage: update_bench [ARCHIVE_MIB]   (default 512; run by scripts/bench-update)
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "appliance.h"
#include "update_bench.h"

int main(int argc, char **argv)
{
    std::string why = applsim::Appliance::Unsupported();
    if (!why.empty()) {
        fprintf(stderr, "update_bench: skipped: %s\n", why.c_str());
        return 77;
    }
    const long long mib = argc > 1 ? atoll(argv[1]) : 512;

    printf("building a %lld MiB root archive...\n", mib);
    fflush(stdout);
    updbench::UpdateSetup setup = updbench::MakeUpdateAppliance(mib);
    updbench::UpdateResult r = updbench::MeasureUpdate(*setup.appliance);
    const updbench::Floor &floor = r.Lower();

    printf("root archive: %lld bytes unpacked, %lld bytes compressed\n", setup.tarBytes,
           setup.compressedBytes);
    printf(
        "floor (lower of two runs): %.2f s = xz -cd %.2f s + cksum %.2f s + image copies %.2f s"
        " (runs: %.2f s, %.2f s)\n",
        floor.Total(), floor.xz, floor.cksum, floor.copy, r.before.Total(), r.after.Total());
    printf("whole update: %.2f s, %.2f s without the %.0f-second relock pause\n", r.updateSec,
           r.WorkSec(), updbench::kRelockPauseSec);
    printf("ratio (update without the pause / floor): %.2f\n", r.Ratio());
    printf("tool peak resident memory: %ld KiB\n", r.peakKiB);
    return 0;
}
