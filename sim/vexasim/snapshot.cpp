// vexasim's snapshot of the appliance before the run, against which the
// report shows what changed.
#include "vexasim.h"

namespace vexasim {

namespace {

// Whether `path` is `dir` or lies below it.
bool Within(const std::string &path, const std::string &dir)
{
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

std::map<std::string, long long> VolumeListing(const applsim::Appliance &a)
{
    std::map<std::string, long long> out;
    for (const auto &entry : a.Tree("/volume1")) {
        // The patch itself is the update service's, not the run's.
        if (Within(entry.first, applsim::kDefaultPatchDir)) continue;
        if ((entry.first + "/").find("/lost+found/") != std::string::npos) continue;
        out.insert(entry);
    }
    return out;
}

Before RecordBefore(const applsim::Appliance &a)
{
    Before before;
    before.files = a.ChangeStamps();
    for (const char *part : {"vexaboot2", "vexaboot1"})
        before.partitions[part] = a.PartitionTree(part);
    before.volume = VolumeListing(a);
    return before;
}

}  // namespace vexasim
