// The patch builder: a valid update patch made on this machine, then copied
// into an appliance (Appliance::InstallPatchDesc).
#ifndef APPLSIM_PATCH_PATCH_H
#define APPLSIM_PATCH_PATCH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"

namespace applsim {
namespace detail {

// Builds the patch in `stage` (on this machine) and returns the names of its
// top-level entries; `system` holds the installed system's version keys and
// "unique"; `installDir` is where the patch will lie inside the appliance
// (its scripts name themselves by it).
std::vector<std::string> BuildPatch(const std::string &stage,
                                    const std::map<std::string, std::string> &system,
                                    const PatchDesc &patch, const std::string &installDir,
                                    uint32_t seed);
// A checksum line for `name` in `dir`, as the appliance's writer makes it.
std::string ChecksumLine(const std::string &dir, const std::string &name, uint32_t seed);
// The totals line over the file lines of a checksum list.
std::string ChecksumTotals(const std::string &list);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_PATCH_PATCH_H
