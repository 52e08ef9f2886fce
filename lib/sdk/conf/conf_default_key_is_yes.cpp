// Factory-default yes/no switches of the model ("/etc.defaults/vexainfo.conf"),
// and the cached switches built on them.
#include <string.h>

#include "vexasdk.h"

namespace {
constexpr const char kDefaultsConf[] = VLIB_DEFAULTS_INFO_CONF;

// A switch computed once per process.
struct CachedSwitch {
    bool blKnown;
    int value;
};
CachedSwitch gMinibay = {false, 0};
CachedSwitch gSupportRaid = {false, 0};
CachedSwitch gSupportUart2 = {false, 0};

int CachedDefaultKeyIsYes(CachedSwitch *pSwitch, const char *szKey)
{
    if (!pSwitch->blKnown) {
        pSwitch->value = VLIBCConfDefaultKeyIsYes(szKey);
        pSwitch->blKnown = true;
    }
    return pSwitch->value;
}
}  // namespace

int VLIBCConfDefaultKeyIsYes(const char *szKey)
{
    if (!szKey) return 0;
    // Room for "yes" in any case and nothing longer: a longer value fails the
    // read and so counts as no.
    char szValue[5] = {0};
    if (VLIBCFileGetKeyValue(kDefaultsConf, szKey, szValue, sizeof(szValue), 0) <= 0) return 0;
    return VLIBCStrAsciiCaseEqual(szValue, "yes");
}

int VLIBCConfIsMinibay(void) { return CachedDefaultKeyIsYes(&gMinibay, "minibay"); }

int VLIBCConfSupportRaid(void) { return CachedDefaultKeyIsYes(&gSupportRaid, "supportraid"); }

int VLIBCConfSupportUart2(void)
{
    if (!gSupportUart2.blKnown) {
        char szValue[512] = {0};
        int ret = VLIBCFileGetKeyValue(kDefaultsConf, "supportuart2", szValue, sizeof(szValue), 0);
        gSupportUart2.value = (ret > 0 && strcmp(szValue, "yes") == 0) ? 1 : 0;
        gSupportUart2.blKnown = true;
    }
    return gSupportUart2.value;
}
