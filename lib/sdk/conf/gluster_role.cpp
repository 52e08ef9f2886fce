// Membership of this node in a distributed file system cluster, as the
// PoolFsMgmt package records it. A role only counts while the system
// configuration says the node joined the cluster.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vexasdk.h"

namespace {
constexpr const char kGlusterConf[] = "/var/packages/PoolFsMgmt/etc/vexagluster.conf";
constexpr const char kConf[] = VLIB_INFO_CONF;
constexpr int kRoleMin = 1;
constexpr int kRoleMax = 15;
}  // namespace

int VEXAGlusterConfGet(const char *szKey, char *szBuf, int cbBuf)
{
    if (!szKey) {
        VLOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    // The package is not installed: nothing to read, and not an error.
    if (!VLIBCFileIsRegular(kGlusterConf)) return 0;
    if (szBuf && cbBuf > 0) memset(szBuf, 0, (size_t)cbBuf);
    return VLIBCFileGetKeyValue(kGlusterConf, szKey, szBuf, cbBuf, 0);
}

int VEXAGlusterRoleGet(void)
{
    char szRole[8];
    int ret = VEXAGlusterConfGet("role", szRole, sizeof(szRole));
    if (ret < 1) return ret;

    // Decimal conversion of the leading digits (no digits: 0); only 1..15
    // names a role.
    long role = strtol(szRole, nullptr, 10);
    if (role < kRoleMin || role > kRoleMax) return 0;
    return (int)role;
}

int VEXAGlusterRoleCheck(int roleMask)
{
    if (VLIBCFileCheckKeyValue(kConf, "join_orvane_cms", "yes", 0) != 1) return 0;

    char szId[64];
    int ret = VEXAGlusterConfGet("gluster_id", szId, sizeof(szId));
    if (ret < 1) return ret;

    int role = VEXAGlusterRoleGet();
    if (role <= 0) return role;
    return (role & roleMask) ? 1 : 0;
}

int VEXAGlusterHasRoleBit1(void) { return VEXAGlusterRoleCheck(1); }
