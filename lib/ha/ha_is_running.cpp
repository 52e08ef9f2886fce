// Whether high availability runs on this appliance, and whether this node is
// the active one. Only the negative answer is remembered (in a marker under
// /tmp); the positive marker belongs to the high-availability service itself.
#include "vexaha.h"
#include "vlibc_name.h"

namespace {
constexpr const char kRunningMarker[] = "/tmp/.ha.running";
constexpr const char kNotRunningMarker[] = "/tmp/.ha.not.running";
constexpr const char kActiveMarker[] = "/tmp/ha_role_active";
constexpr const char kDefaultsConf[] = VLIB_DEFAULTS_INFO_CONF;
constexpr const char kConf[] = VLIB_INFO_CONF;
}  // namespace

int HAIsRunning(void)
{
    if (VLIBCFileIsMarker(kRunningMarker)) return 1;
    if (VLIBCFileIsMarker(kNotRunningMarker)) return 0;

    if (VLIBCFileCheckKeyValue(kDefaultsConf, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(kConf, "runha", "yes", 0) == 1)
        return 1;

    // A failure to create the marker is logged by the touch itself; the
    // answer does not depend on it.
    (void)VLIBCFileTouch(kNotRunningMarker);
    return 0;
}

int VEXAHAIsActive(void)
{
    return (HAIsRunning() == 1 && VLIBCFileIsMarker(kActiveMarker)) ? 1 : 0;
}
