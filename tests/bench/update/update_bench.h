// A whole update on the simulated appliance with a large root archive, and
// its floor measured in the same appliance on the same files: the
// decompression of the archive, the checksum program on the result and the
// copies of the boot images, which no update can do without. Shared by
// update_bench (scripts/bench-update) and bench_table (make bench).
#ifndef UPDATER_BENCH_UPDATE_BENCH_H
#define UPDATER_BENCH_UPDATE_BENCH_H

#include <memory>
#include <string>

#include "appliance.h"

namespace updbench {

constexpr double kRelockPauseSec = 5.0;  // the update's fixed pause before verification

// Seconds on a monotonic clock.
double Now();

// Runs a shell command inside; exits the process with its output when it
// fails. Returns the wall time in seconds.
double Timed(applsim::Appliance &a, const std::string &cmd);

// The floor: decompress, checksum the result, copy the images (seconds).
struct Floor {
    double xz = 0, cksum = 0, copy = 0;
    double Total() const { return xz + cksum + copy; }
};
Floor MeasureFloor(applsim::Appliance &a);

// An appliance whose patch carries a root archive of `mib` MiB unpacked (a
// quarter incompressible, the rest text-like, packed as the patch builder
// packs it) and a VERSION with its extract size.
struct UpdateSetup {
    std::unique_ptr<applsim::Appliance> appliance;
    long long tarBytes = 0;         // the archive unpacked
    long long compressedBytes = 0;  // hda1.tgz
};
UpdateSetup MakeUpdateAppliance(long long mib);

// One whole update between two floor measurements.
struct UpdateResult {
    double updateSec = 0;  // the whole run, wall time
    Floor before, after;   // floor runs just before and just after
    long peakKiB = 0;      // the tool's VmHWM at its last progress-file open
    const Floor &Lower() const { return before.Total() < after.Total() ? before : after; }
    double WorkSec() const { return updateSec - kRelockPauseSec; }
    double Ratio() const { return WorkSec() / Lower().Total(); }
};
// Exits the process when the update does not stage the decompressed archive.
UpdateResult MeasureUpdate(applsim::Appliance &a);

}  // namespace updbench

#endif  // UPDATER_BENCH_UPDATE_BENCH_H
