// The recover patch for system migration: after the flash update the patch's
// boot files are kept, with their checksum lines, in "/.vexa/patch" on the
// disk's system partition, and the -a mode checks that folder.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string.h>

#include "boot/boot.h"
#include "common/shell.h"
#include "update/update.h"
#include "vexasdk.h"

namespace {

constexpr char kRecoverPatchDir[] = "/.vexa/patch";  // under a system root
const char kScratchList[] = "/tmp/" VEXA_CKSUM_LIST_NAME ".recover";
constexpr int kMaxPatchFiles = 32;

// Logs whether the files would fit; the backup goes on either way.
bool EstimateSpace(const char (*rgszNames)[VEXA_PATCH_FILE_SLOT], int count)
{
    struct statfs sfs;
    if (statfs(UPDT_SYSTEM_ROOT, &sfs) != 0) {
        VLOG(LOG_ERR, "failed to statfs %s", UPDT_SYSTEM_ROOT);
        VLOG(LOG_ERR, "not enough space for backup vexa image.");
        return false;
    }
    long long llFree = (long long)sfs.f_bsize * (long long)sfs.f_bavail;
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (stat(rgszNames[i], &st) != 0) {
            VLOG(LOG_ERR, "can't stat file %s", rgszNames[i]);
            return true;
        }
        llFree -= (long long)st.st_blocks * 512;
    }
    if (llFree < 0) VLOG(LOG_ERR, "not enough space.");
    return true;
}

// Empties the folder, or makes it. 0, or -1 when it cannot be made.
int PrepareFolder(const char *szFolder)
{
    char szCmd[1024];
    int rc = -1;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/rm -rf %s", UPDTShellQuote(szFolder).c_str()))
        rc = UPDTShellRun(szCmd);
    if (rc != 0)
        VLOG(LOG_ERR, "fail to clear vexa boot folder (%s). WEXITSTATUS()=%d", szFolder, rc);

    rc = -1;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mkdir -p -m 0755 %s",
                          UPDTShellQuote(szFolder).c_str()))
        rc = UPDTShellRun(szCmd);
    if (rc != 0) {
        VLOG(LOG_ERR, "fail to create vexa boot folder (%s). WEXITSTATUS()=%d", szFolder, rc);
        VLOG(LOG_ERR, "fail to make vexa boot folder (%s).", szFolder);
        return -1;
    }
    return 0;
}

// Copies the files and their lines into szFolder. 0 or -1.
int FillFolder(const char (*rgszNames)[VEXA_PATCH_FILE_SLOT], int count, const char *szFolder)
{
    char szCmd[1024];
    int rc = -1;
    // Without a listed file there is no scratch list, and the copy of the
    // list below fails: an empty recover patch is no recover patch.
    // Whatever someone else put at the name is taken away, and logged.
    (void)VLIBCFileClearName(kScratchList);

    for (int i = 0; i < count; ++i) {
        const char *szName = rgszNames[i];
        // "--": a patch file named like an option must stay a file name.
        if (VLIBCExecl("/bin/cp", VLIB_EXEC_FLAGS_KEEP_CWD, "-f", "--", szName, szFolder,
                       (char *)nullptr) != 0) {
            VLOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", szName, szFolder);
            return -1;
        }

        if (i == 0) {
            // Shell appends follow links: the scratch list is a new file of
            // ours before the first of them.
            // "cp -a" gives the recover patch's list this mode: the one the
            // shell's append would have made (umask 022), readable by the
            // programs that verify the recover patch.
            if (UPDTScratchListCreate(kScratchList, 0644) != 0) {
                VLOG(LOG_ERR, "failed to create %s " VLIB_ERR_FMT, kScratchList, VLIB_ERR_ARGS);
                return -1;
            }
        }
        // "-e": a name that begins with "-" is still the pattern.
        rc = UPDTScratchListAppend(kScratchList, VEXA_CKSUM_LIST_NAME, szName, true, szCmd,
                                   sizeof(szCmd));
        if (rc != 0) {
            VLOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", szName, rc);
            return -1;
        }
    }

    char szTarget[1024];
    int cch = snprintf(szTarget, sizeof(szTarget), "%s/%s", szFolder, VEXA_CKSUM_LIST_NAME);
    if (cch < 0 || (size_t)cch >= sizeof(szTarget) ||
        VLIBCExecl("/bin/cp", VLIB_EXEC_FLAGS_KEEP_CWD, "-af", kScratchList, szTarget,
                   (char *)nullptr) != 0) {
        VLOG(LOG_ERR, "failed to update recover patch checksum");
        return -1;
    }
    return 0;
}

// The backup, with "/tmpRoot" mounted through root.
int BackupMounted(UPDTSystemRootMount &root)
{
    char rgszNames[kMaxPatchFiles][VEXA_PATCH_FILE_SLOT];
    int count = 0;
    if (VEXASystemPatchFileGet(".", rgszNames, sizeof(rgszNames), &count) != 0) {
        VLOG(LOG_ERR, "fail to get system patch file names");
        return -1;
    }

    if (root.Mount() != 0) return -1;

    char szFolder[1024];
    snprintf(szFolder, sizeof(szFolder), "%s%s", UPDT_SYSTEM_ROOT, kRecoverPatchDir);

    if (!EstimateSpace(rgszNames, count)) return -1;
    if (PrepareFolder(szFolder) != 0) return -1;

    if (FillFolder(rgszNames, count, szFolder) != 0) {
        VLOG(LOG_ERR, "fail to back up image to %s", szFolder);
        return -1;
    }
    VLOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", szFolder);
    return 0;
}

}  // namespace

int UPDTBackupForMigration(void)
{
    // Unmounted at the end also when nothing was mounted: a mount left by an
    // earlier run goes too.
    UPDTSystemRootMount root;
    return BackupMounted(root);
}

int UPDTCheckRecoverPatch(const char *szRoot)
{
    if (!szRoot) szRoot = "";
    char szDir[1024];
    snprintf(szDir, sizeof(szDir), "%s%s", szRoot, kRecoverPatchDir);

    // The root is kept in a 32-byte buffer; a cut one would name another
    // folder, whose verdict would then be reported for this one.
    char szKept[32];
    if (strlen(szRoot) >= sizeof(szKept)) {
        VLOG(LOG_ERR, "fail to verify recover patch at %s", szDir);
        return -1;
    }
    snprintf(szKept, sizeof(szKept), "%s", szRoot);
    snprintf(szDir, sizeof(szDir), "%s%s", szKept, kRecoverPatchDir);

    if (VEXABootVerifyPatch(szDir) != 0) {
        VLOG(LOG_ERR, "fail to verify recover patch at %s", szDir);
        return -1;
    }
    return 0;
}
