// Whether system disaster recovery is running. Not cached in the process: the
// marker under /tmp is the shared memory of the answer.
#include "vexasdk.h"
#include "vlibc_name.h"

namespace {
constexpr const char kRunningMarker[] = "/tmp/.systemdr.running";
constexpr const char kNotRunningMarker[] = "/tmp/.systemdr.not.running";
constexpr const char kConf[] = VLIB_INFO_CONF;
}  // namespace

int VLIBCConfSystemDRRunning(void)
{
    // Only a regular file is a marker: a link, FIFO or directory at either
    // name is someone else's plant, logged and passed over for the settings.
    if (VLIBCFileIsMarker(kRunningMarker)) return 1;
    if (VLIBCFileIsMarker(kNotRunningMarker)) return 0;

    int answer = VLIBCFileCheckKeyValue(kConf, "runsystemdr", "yes", 0) == 1 ? 1 : 0;
    const char *szMarker = answer ? kRunningMarker : kNotRunningMarker;
    if (VLIBCFileTouch(szMarker) != 0) VLOG(LOG_ERR, "Failed to touch '%s'", szMarker);
    return answer;
}
