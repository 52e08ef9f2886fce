// Whether this appliance is one head of a dual-head system. The answer is
// remembered in the process and, for other processes, in a marker under /tmp.
#include "vexasdk.h"
#include "vlibc_name.h"

namespace {
constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";
constexpr const char kDefaultsConf[] = VLIB_DEFAULTS_INFO_CONF;

// -1 until the first query, then 0 or 1 for the rest of the process.
int gDualHead = -1;
}  // namespace

int VLIBCConfSupportDualHead(void)
{
    if (gDualHead == 0 || gDualHead == 1) return gDualHead;

    // Only a regular file is a marker: a link, FIFO or directory at either
    // name is someone else's plant, logged and passed over for the settings.
    int answer;
    if (VLIBCFileIsMarker(kDualHeadMarker)) {
        answer = 1;
    } else if (VLIBCFileIsMarker(kNotDualHeadMarker)) {
        answer = 0;
    } else {
        answer = VLIBCFileCheckKeyValue(kDefaultsConf, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *szMarker = answer ? kDualHeadMarker : kNotDualHeadMarker;
        if (VLIBCFileTouch(szMarker) != 0) VLOG(LOG_ERR, "Failed to touch '%s'", szMarker);
    }
    gDualHead = answer;
    return answer;
}
