// Cluster compatibility: before an update, whether the new build stays
// compatible with the virtual-machine cluster this host belongs to, and the
// cluster's preparation for an incompatible upgrade. Cluster knowledge lives
// in the GuestHost package's tools; this unit runs them and interprets their
// exit statuses.
#include "common/exit_status.h"
#include "common/version.h"
#include "hooks/hooks.h"
#include "vexasdk.h"
#include "vlibc_name.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>


namespace {

constexpr int kCbBuildNumber = 64;
constexpr int kCbSmallFix = 16;
constexpr int kCbVernum = 64;
constexpr int kCbCritnum = 16;

// "--cluster-size" and "--is-all-vm-stop-in-cluster" answer 255 when the
// installed package predates the question.
constexpr int kToolTooOld = 255;

// The cluster's files are root's; a tool started with another effective
// user id takes root's effective ids around the file tests and gives them
// back afterwards. Every line of this goes to the authorization log.
#define CCC_AUTH_LOG(prio, line, fmt, ...) \
    syslog(LOG_AUTH | (prio), "%s:%d " fmt, VLIB_SRC_NAME, (line), ##__VA_ARGS__)

struct CriticalSection {
    uid_t euid;  // effective ids on entry
    gid_t egid;
};

// Sets one effective id (group when blGroup) through setres[ug]id(-1, id, -1)
// and logs the change. true on success.
bool SetEffectiveId(bool blGroup, unsigned int id, int line)
{
    const char *szWhich = blGroup ? "resgid" : "resuid";
    int ret = blGroup ? setresgid((gid_t)-1, (gid_t)id, (gid_t)-1)
                      : setresuid((uid_t)-1, (uid_t)id, (uid_t)-1);
    if (ret != 0) {
        int err = errno;
        CCC_AUTH_LOG(LOG_ERR, line, "ERROR: set%s(%d, %d, %d) [%s]", szWhich, -1, (int)id, -1,
                     strerror(err));
        return false;
    }
    if (id == 0) CCC_AUTH_LOG(LOG_INFO, line, "WARNING: set%s(%d, %d, %d)", szWhich, -1, 0, -1);
    return true;
}

void EnterCriticalSection(CriticalSection *pSection, int line)
{
    pSection->euid = geteuid();
    pSection->egid = getegid();
    if (pSection->egid != 0 && !SetEffectiveId(true, 0, line)) {
        CCC_AUTH_LOG(LOG_ERR, line, "ERROR: ENTERCriticalSection");
        errno = 1;
        return;
    }
    if (pSection->euid != 0 && !SetEffectiveId(false, 0, line)) {
        CCC_AUTH_LOG(LOG_ERR, line, "ERROR: ENTERCriticalSection");
        errno = 1;
    }
}

void LeaveCriticalSection(const CriticalSection *pSection, int line)
{
    uid_t euid = geteuid();
    gid_t egid = getegid();
    // Root's user id first: without it the group could not be given back.
    bool blOk = true;
    if (euid != pSection->euid) blOk = SetEffectiveId(false, 0, line);
    if (blOk && egid != pSection->egid) blOk = SetEffectiveId(true, pSection->egid, line);
    if (blOk && euid != pSection->euid) blOk = SetEffectiveId(false, pSection->euid, line);
    if (!blOk) {
        CCC_AUTH_LOG(LOG_ERR, line, "ERROR: LEAVECriticalSection");
        errno = 1;
        return;
    }
    errno = 0;
}

// The source line of the section's start or end goes into its log lines.
#define ENTER_CRITICAL_SECTION(section) EnterCriticalSection(&(section), __LINE__)
#define LEAVE_CRITICAL_SECTION(section) LeaveCriticalSection(&(section), __LINE__)

bool ToolExists(const char *szPath)
{
    return VLIBCFileIsRegular(szPath) == 1;
}

// Both names below lie in /tmp: only a regular file there counts, never a
// link someone else planted.
bool ForceIncompatible()
{
    return VLIBCFileIsMarker(CCC_FORCE_INCOMPATIBLE_MARKER) == 1;
}

int ToInt(const char *sz)
{
    return (int)strtol(sz, nullptr, 10);
}

}  // namespace

int CCCIsRunning(void)
{
    CriticalSection section;
    ENTER_CRITICAL_SECTION(section);
    int ret = VLIBCFileCheckKeyValue(CCC_INFO_FILE, "runccc", "yes", 0) == 1 ? 1 : 0;
    LEAVE_CRITICAL_SECTION(section);
    return ret;
}

int CCCIsIncompatibleUpgrading(void)
{
    CriticalSection section;
    ENTER_CRITICAL_SECTION(section);
    int ret = ToolExists(CCC_INCOMPATIBLE_UPGRADING_MARKER) ? 1 : 0;
    LEAVE_CRITICAL_SECTION(section);
    return ret;
}

int CCCGetLocalVersion(int *pBuild, int *pSmallFix)
{
    if (pBuild == nullptr || pSmallFix == nullptr) return -1;
    char szBuild[kCbBuildNumber] = "";
    char szSmallFix[kCbSmallFix] = "";
    if (VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        VLOG(LOG_ERR, "Get buildnumber fail" VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return -1;
    }
    if (VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "smallfixnumber", szSmallFix, sizeof(szSmallFix),
                             0) < 0) {
        VLOG(LOG_ERR, "Get smallfixnumber fail" VLIB_ERR_FMT, VLIB_ERR_ARGS);
        szSmallFix[0] = '\0';
    }
    *pBuild = ToInt(szBuild);
    *pSmallFix = ToInt(szSmallFix);
    return 0;
}

int CCCGetCompatibleVersion(int *pVernum, int *pCritnum)
{
    if (pVernum == nullptr || pCritnum == nullptr) return -1;
    *pVernum = CCC_VERNUM_COMPATIBLE;
    *pCritnum = CCC_CRITNUM_COMPATIBLE;
    if (VLIBCFileIsMarker(CCC_COMPATIBILITY_OVERRIDE_FILE) != 1) return 0;

    // Both numbers or neither: half an override would pair a new build limit
    // with the built-in small-fix limit.
    char szVernum[kCbVernum] = "";
    char szCritnum[kCbCritnum] = "";
    if (VLIBCFileGetKeyValue(CCC_COMPATIBILITY_OVERRIDE_FILE, "vernum_compatible", szVernum,
                             sizeof(szVernum), 0) <= 0 ||
        VLIBCFileGetKeyValue(CCC_COMPATIBILITY_OVERRIDE_FILE, "critnum_compatible", szCritnum,
                             sizeof(szCritnum), 0) <= 0)
        return 0;
    *pVernum = ToInt(szVernum);
    *pCritnum = ToInt(szCritnum);
    VLOG(LOG_ERR, "use compatibility.record.overwrite.qc %d:%d", *pVernum, *pCritnum);
    return 0;
}

int CCCCompareVersion(void)
{
    int build = 0;
    int smallFix = 0;
    if (CCCGetLocalVersion(&build, &smallFix) != 0) return 1;
    int vernum = 0;
    int critnum = 0;
    (void)CCCGetCompatibleVersion(&vernum, &critnum);
    if (build < vernum) return 2;
    if (build > vernum) return 0;
    return smallFix < critnum ? 2 : 0;
}

int CCCHostUpgradeHardCheck(void)
{
    VLOG(LOG_ERR, "CCC host upgrade pre-hardchecking...");
    if (CCCIsIncompatibleUpgrading()) {
        VLOG(LOG_ERR, "Cluster is already under incompatible upgrading during pre-hardcheck");
        return 0;
    }

    bool blTool = ToolExists(CCC_TOOL);
    if (blTool) {
        int size = VLIBCExec(CCC_TOOL, "--cluster-size", nullptr, nullptr, nullptr);
        if (size == 1) return 0;
        if (size == kToolTooOld) {
            VLOG(LOG_ERR, "Old package version, skip check cluster size");
            return 0;
        }
        if (size == 0) {
            VLOG(LOG_ERR, "Failed to check cluster size");
            return -1;
        }
        VLOG(LOG_ERR, "Cluster has %d member, need to check incompatible version", size);
    }

    int compare = CCCCompareVersion();
    if (!ForceIncompatible()) {
        if (compare == 0) return 0;
        if (compare != 2) {
            VLOG(LOG_ERR, "Failed to check compatible version [%d]", compare);
            return -1;
        }
    }
    VLOG(LOG_ERR, "New version Orvane is INCOMPATIBLE");
    if (!blTool) return -1;

    int stopped = VLIBCExec(CCC_TOOL, "--is-all-vm-stop-in-cluster", nullptr, nullptr, nullptr);
    switch (stopped) {
        case 0:
            return 0;
        case 1:
            VLOG(LOG_ERR, "Cluster is not health during precheck");
            return 1;
        case 2:
            VLOG(LOG_ERR, "Some vm are still running during precheck");
            return 2;
        case kToolTooOld:
            VLOG(LOG_ERR, "Old package version, skip check all vm stop");
            return 0;
        default:
            VLOG(LOG_ERR, "Unknown error %d during precheck vm stop", stopped);
            return -1;
    }
}

int CCCHostUpgradeSoftCheck(void)
{
    VLOG(LOG_ERR, "CCC host upgrade pre-softchecking...");
    if (CCCIsIncompatibleUpgrading()) {
        VLOG(LOG_ERR, "Cluster is already under incompatible upgrading during pre-softcheck");
        return 0;
    }

    // Unlike the hard check, an old or failing size query does not settle
    // anything here: the versions are compared all the same.
    if (ToolExists(CCC_TOOL)) {
        int size = VLIBCExec(CCC_TOOL, "--cluster-size", nullptr, nullptr, nullptr);
        if (size == 1) return 0;
        if (size == kToolTooOld) {
            VLOG(LOG_ERR, "Old package version, skip softcheck cluster size");
        } else if (size == 0) {
            VLOG(LOG_ERR, "Failed to softcheck cluster size");
        } else {
            VLOG(LOG_ERR, "Cluster has %d member, need to softcheck incompatible version", size);
        }
    }

    int compare = CCCCompareVersion();
    if (ForceIncompatible()) return 1;
    if (compare == 0) return 0;
    if (compare == 2) return 1;
    VLOG(LOG_ERR, "Failed to check compatible version [%d]", compare);
    return -1;
}

namespace {

// Removes the cluster tool's boot-up flag; its outcome changes nothing.
void RemoveBootupFlag()
{
    if (ToolExists(CCC_TOOL))
        (void)VLIBCExec(CCC_TOOL, "--bootup-init-flag-remove", nullptr, nullptr, nullptr);
}

// Runs the first upgrade-prepare program that exists. Its exit status, -1
// when it could not be run, -2 when none exists.
int RunUpgradePrepare()
{
    if (ToolExists(CCC_UPGRADE_PREPARE_SYSTEM))
        return VLIBCExec(CCC_UPGRADE_PREPARE_SYSTEM, nullptr, nullptr, nullptr, nullptr);
    if (ToolExists(CCC_UPGRADE_PREPARE_PACKAGE))
        return VLIBCExec(CCC_UPGRADE_PREPARE_PACKAGE, nullptr, nullptr, nullptr, nullptr);
    if (ToolExists(CCC_TOOL))
        return VLIBCExec(CCC_TOOL, "--orvane-upgrade-prepare", nullptr, nullptr, nullptr);
    return -2;
}

}  // namespace

int CCCHostUpgradePrepare(void)
{
    VLOG(LOG_ERR, "CCC host upgrade preparing...");
    if (CCCIsIncompatibleUpgrading()) {
        VLOG(LOG_ERR, "Cluster is already under incompatible upgrading...");
        return 1;
    }

    if (ToolExists(CCC_TOOL)) {
        int size = VLIBCExec(CCC_TOOL, "--cluster-size", nullptr, nullptr, nullptr);
        if (size == 1) {
            RemoveBootupFlag();
            return 0;
        }
        if (size == kToolTooOld) {
            VLOG(LOG_ERR, "Old package version, skip check cluster size");
        } else if (size == 0) {
            VLOG(LOG_ERR, "Failed to check cluster size");
            return -1;
        } else {
            VLOG(LOG_ERR, "Cluster has %d member, need to check incompatible version", size);
        }
    }

    int compare = CCCCompareVersion();
    if (ForceIncompatible() || compare == 2) {
        VLOG(LOG_ERR, "New version Orvane is INCOMPATIBLE");
        int ret = RunUpgradePrepare();
        if (ret == -2) {
            VLOG(LOG_ERR, "Failed to find upgrade prepare binary");
            VLOG(LOG_ERR, "CCC upgrade prepare failed");
            return 4;
        }
        if (ret < 0) {
            VLOG(LOG_ERR, "CCC upgrade prepare failed");
            return 4;
        }
        if (ret > 0) {
            // The cluster is half prepared: the boot-up flag stays for the
            // package to sort out.
            VLOG(LOG_ERR, "CCC upgrade prepare result[%d]", ret);
            return ret;
        }
        VLOG(LOG_ERR, "CCC upgrade prepare success");
    } else if (compare == 0) {
        VLOG(LOG_ERR, "New version Orvane is compatible with current cluster");
        VLOG(LOG_ERR, "Start to shutdown guests before upgrading");
        if (ToolExists(CCC_GUEST_TOOL)) {
            if (VLIBCExec(CCC_GUEST_TOOL, "-S", nullptr, nullptr, nullptr) < 0)
                VLOG(LOG_ERR, "Failed to shutdown guests before upgrading");
        } else {
            VLOG(LOG_ERR, "Failed to exec %s, file not exist", CCC_GUEST_TOOL);
        }
    } else {
        VLOG(LOG_ERR, "Failed to check compatible version");
        return -1;
    }

    RemoveBootupFlag();
    return 0;
}

int CCCUpgradePrepareRollback(void)
{
    if (!ToolExists(CCC_TOOL)) {
        VLOG(LOG_ERR, "Failed to exec %s, file not exist", CCC_TOOL);
        return -1;
    }
    int ret = VLIBCExec(CCC_TOOL, "--orvane-upgrade-prepare-rollback", nullptr, nullptr, nullptr);
    if (ret < 0) {
        VLOG(LOG_ERR, "CCC upgrade prepare rollback failed");
        return -1;
    }
    VLOG(LOG_ERR, "CCC upgrade prepare rollback result[%d]", ret);
    return 0;
}

int UPDTClusterPrepareExitCode(int prepareResult)
{
    switch (prepareResult) {
    case 0:
    case 1:
        return 0;
    case 2:
        return UPDT_ERR_CCC_UNHEALTHY;
    case 3:
        return UPDT_ERR_CCC_VM_RUNNING;
    default:
        return UPDT_ERR_CCC_PREPARE;
    }
}
