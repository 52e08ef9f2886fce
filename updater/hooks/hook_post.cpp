// The post-update hook: undoes the virtual-machine cluster's upgrade
// preparation made by the pre-update hook.
#include "hooks/hooks.h"
#include "vexasdk.h"

int UPDTPostHookClusterRollback(void)
{
    if (!CCCIsRunning()) return 0;
    int result = CCCUpgradePrepareRollback();
    if (result != 0) {
        VLOG(LOG_ERR, "Failed to rollback upgrade prepare, ret: %d", result);
        return -1;
    }
    return 0;
}
