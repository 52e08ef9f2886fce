// Whether this appliance is one head of a dual-head system. The answer is
// remembered in the process and, for other processes, in a marker under /tmp.
#include <unistd.h>

#include "vexasdk.h"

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

    // Any kind of file counts as a marker: only its existence is asked.
    int answer;
    if (access(kDualHeadMarker, F_OK) == 0) {
        answer = 1;
    } else if (access(kNotDualHeadMarker, F_OK) == 0) {
        answer = 0;
    } else {
        answer = VLIBCFileCheckKeyValue(kDefaultsConf, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *szMarker = answer ? kDualHeadMarker : kNotDualHeadMarker;
        if (VLIBCFileTouch(szMarker) != 0) VLOG(LOG_ERR, "Failed to touch '%s'", szMarker);
    }
    gDualHead = answer;
    return answer;
}
