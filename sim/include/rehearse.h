// Rehearsals on copies of an appliance's partition images ("vexasim
// rehearse"), and the images of a simulated appliance written out in the
// same form ("vexasim image"): what the front end calls.
//
// An image set is a directory named after the appliance's devices:
// "vexaboot2.img" (boot partition), "vexaboot1.img" (factory partition),
// "sda1.img" or "md0.img" (system partition, the latter on a RAID model),
// "volume1.img", "volume2.img", ... (data volumes, all optional) and an
// optional "kernel/" folder holding the /proc/sys/kernel values, one file
// each. The images themselves are only ever read: an appliance works on
// copies of them.
#ifndef APPLSIM_REHEARSE_H
#define APPLSIM_REHEARSE_H

#include <functional>
#include <string>

#include "appliance.h"

namespace applsim {

// What the front end's run does on an appliance made elsewhere: `desc`
// describes it, `patchDir` (may be empty) is where the patch lies inside,
// `samplePatch` says whether the sample patch is to be installed there,
// `prepare` runs on the new appliance before the run's own preparation is
// reported on. argv holds the run options and "-- COMMAND ...". Returns the
// command's exit status (125 when the simulator failed).
struct PreparedRun {
    ApplianceDesc desc;
    std::string patchDir;
    bool samplePatch = true;
    std::function<void(Appliance &)> prepare;
};
using RunPreparedFn = int (*)(const PreparedRun &run, int argc, char **argv);

// Writes the image set of `a` (made from `desc`) into `dir`, which must not
// exist or be empty.
void ExportImages(const Appliance &a, const ApplianceDesc &desc, const std::string &dir);

// The front-end commands "vexasim rehearse ..." and "vexasim image ..."
// (argv after the command's name).
int RehearseMain(int argc, char **argv, RunPreparedFn run);
int ImageMain(int argc, char **argv);

// The usage lines of both commands, for vexasim -h.
extern const char kRehearseUsage[];

}  // namespace applsim

#endif  // APPLSIM_REHEARSE_H
