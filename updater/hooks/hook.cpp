// The hook dispatcher behind -k pre and -k post: two tables of hooks, each
// hook keyed by the last build it applies to and run in a child process of
// its own, so that a hook that crashes or leaks cannot take the tool with it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/version.h"
#include "hooks/hooks.h"
#include "vexasdk.h"

namespace {
// The last build whose key vault still needs rewrapping.
constexpr unsigned int kVaultRewrapLastBuild = 23722;
}  // namespace

const UPDT_HOOK_ENTRY gPreHookTable[] = {
    {0, UPDTPreHookClusterPrepare, UPDT_HOOK_HARD},
    {0, UPDTPreHookHaUpdateHandler, UPDT_HOOK_HARD},
    {kVaultRewrapLastBuild, UpdateVexaPKIVaultKey, UPDT_HOOK_SOFT},
    {0, nullptr, 0},
};

const UPDT_HOOK_ENTRY gPostHookTable[] = {
    {0, UPDTPostHookClusterRollback, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

int UPDTHookFork(UPDT_HOOK_ACTION pfnAction)
{
    // Nothing buffered in this process may be written a second time by the child.
    fflush(nullptr);
    pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        VLOG(LOG_ERR, "fork failed");
        return -1;
    }
    if (pid == 0) {
        // The low 8 bits are the exit code (-1 becomes 255). _exit: the
        // parent's exit handlers are not the child's to run.
        int result = pfnAction ? pfnAction() : -1;
        fflush(nullptr);
        _exit(result & 0xff);
    }

    int wstatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Without the child's status the hook's outcome is unknown: never success.
        VLOG(LOG_ERR, "fail to wait for hook, errno=%d", errno);
        return -1;
    }
    // A hook that crashed or was killed did not finish its work: a hard
    // pre-hook must stop the update rather than let it go on unprepared.
    if (WIFSIGNALED(wstatus)) {
        VLOG(LOG_ERR, "hook ended by signal %d", WTERMSIG(wstatus));
        return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

int UPDTHookExecute(const UPDT_HOOK_ENTRY *pEntry, unsigned int build)
{
    if (!pEntry) {
        VLOG(LOG_ERR, "bad parameter");
        return -1;
    }
    if (pEntry->version != 0) {
        // The system is newer than the hook: nothing to do, nothing to say.
        if (pEntry->version < build) return 0;
        VLOG(LOG_ERR, "execute hook action for version: %d", (int)pEntry->version);
    }
    int result = UPDTHookFork(pEntry->pfnAction);
    if (result != 0) VLOG(LOG_ERR, "failed to execute action: %d", (int)pEntry->version);
    return result;
}

int UPDTHookRunTable(const UPDT_HOOK_ENTRY *pTable, int kind, unsigned int build)
{
    if (!pTable) return 0;
    for (const UPDT_HOOK_ENTRY *pEntry = pTable; pEntry->pfnAction; ++pEntry) {
        int result = UPDTHookExecute(pEntry, build);
        if (result == 0) continue;
        if (kind == UPDT_HOOK_KIND_PRE) {
            if (pEntry->type == UPDT_HOOK_HARD) {
                VLOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        } else {
            VLOG(LOG_ERR, "post-hook of version %d failed, err=%d", (int)pEntry->version, result);
        }
    }
    return 0;
}

int UPDTHookRun(int kind)
{
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        VLOG(LOG_ERR, "Failed to get buildnum from %s", UPDT_VERSION_FILE);
        szBuild[0] = '\0';
    }
    unsigned int build = (unsigned int)strtoul(szBuild, nullptr, 10);
    return UPDTHookRunTable(kind == UPDT_HOOK_KIND_PRE ? gPreHookTable : gPostHookTable, kind, build);
}
