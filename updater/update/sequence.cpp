// The whole update: checks (phase "A"), the flash update of the boot
// partition with backup, verification, retries and rollback (phase "P"), the
// post-action that backs the images up for system migration and stages the
// payload (phase "C"), and the finish. Every run ends through one of the
// UpdateRun end steps (RollBackAndEnd, EndAfterFailure, ReportFailure,
// EndRun); once the boot images were replaced, a failure puts the old ones
// back before it reports.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "common/exit_status.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/version.h"
#include "hooks/hooks.h"
#include "media/media.h"
#include "update/update.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

constexpr int kVerifyTries = 5;
constexpr unsigned int kRelockPauseSec = 5;
// Held (flock, exclusive) for the whole of a whole update; a second update
// waits for it.
constexpr char kUpdateLockFile[] = "/run/vexaupdate.lock";

const char kManutil[] = "updater_manutil";
const char kNoFlashUpdate[] = "noflashupdate";
const char kUpdateVexaboot1[] = ".update_vexaboot1";

bool PatchHas(const char *szName)
{
    char szPath[256];
    // A name that does not fit is not in the patch we can reach.
    if (snprintf(szPath, sizeof(szPath), "%s/%s", szPatchDir, szName) >= (int)sizeof(szPath))
        return false;
    return access(szPath, F_OK) == 0;
}

// How a failed step ends the run.
enum EndKind {
    kEndNone,      // go on
    kEndFail,      // EndAfterFailure: back to the starting directory, failure report
    kEndRollback,  // RollBackAndEnd: restore the images when they were replaced, then EndRun
};

struct Outcome {
    EndKind end;
    int status;
};

constexpr Outcome kGoOn = {kEndNone, 0};

class UpdateRun {
public:
    explicit UpdateRun(const char *szTool) : szTool_(szTool ? szTool : "") {}
    int Run();

private:
    Outcome Checks();
    Outcome Flash();
    Outcome VerifyLoop(UPDTPartitionHold &boot);
    Outcome PostAction();
    void Finish();
    // The end steps; each returns the run's exit status.
    int RollBackAndEnd();
    int EndAfterFailure();
    int ReportFailure();
    int EndRun();
    void RemoveBackupFolder();
    void ReturnToStartDir();
    void Progress(int value) { (void)UPDTSetProgress(phase_, value); }

    const char *szTool_;
    int fdSaved_ = -1;
    int status_ = 0;
    char phase_ = 'A';
    bool blFlashDone_ = false;
    UPDT_PATCH_VERSION patch_ = {};
    VEXA_BOOT_IMAGE table_[UPDT_BOOT_IMAGE_COUNT] = {};
};

int UpdateRun::Run()
{
    fdSaved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdSaved_ < 0) {
        int err = errno;
        VLOG(LOG_ERR, "fail to open current directory. errno=%d, %s", err, strerror(err));
        status_ = UPDT_ERR_START_DIR;
        return ReportFailure();
    }

    Outcome out = Checks();
    if (out.end == kEndNone) {
        if (PatchHas(kNoFlashUpdate)) {
            VLOG(LOG_ERR, "==== Skip flash update ====");
        } else {
            out = Flash();
        }
    }
    if (out.end == kEndNone) out = PostAction();

    switch (out.end) {
        case kEndFail:
            status_ = out.status;
            return EndAfterFailure();
        case kEndRollback:
            status_ = out.status;
            return RollBackAndEnd();
        case kEndNone:
            break;
    }
    Finish();
    RemoveBackupFolder();
    // The last record and exit 0 promise a finished update: the backup
    // folder's removal is on the disk before them.
    (void)UPDTFlushUpgradeVolume();
    return EndRun();
}

Outcome UpdateRun::Checks()
{
    // The patch is the directory the tool was started from; started by a
    // bare name, it is upd@te on the upgrade volume. A path that does not
    // fit is refused: cut short, it could name another directory.
    if (strlen(szTool_) > 255) {
        VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return {kEndFail, UPDT_ERR_PATCH_DIR};
    }
    const char *szSlash = strrchr(szTool_, '/');
    if (szSlash) {
        size_t cch = (size_t)(szSlash - szTool_);
        snprintf(szPatchDir, sizeof(szPatchDir), "%.*s", (int)cch, szTool_);
    } else {
        snprintf(szPatchDir, sizeof(szPatchDir), "%s/upd@te", szUpgradeVolume);
    }
    if (chdir(szPatchDir) != 0) {
        int err = errno;
        VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return {kEndFail, UPDT_ERR_PATCH_DIR};
    }
    char szCwd[256];
    if (!getcwd(szCwd, sizeof(szCwd))) {
        int err = errno;
        VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return {kEndFail, UPDT_ERR_PATCH_DIR};
    }
    snprintf(szPatchDir, sizeof(szPatchDir), "%s", szCwd);

    if (!stModeFlags.blSmallUpdate && !blGroupUpdate) {
        int ret = CheckPackageSize(blNoInitrd ? 1 : 0, &patch_);
        if (ret != 0) {
            int err = errno;
            VLOG(LOG_ERR, "fail to analyze, error = %d, %s", ret, strerror(err));
            return {kEndFail, ret};
        }
    }

    if (stModeFlags.blSmallUpdate && UPDTCheckSmallUpdateUnique() != 0) {
        VLOG(LOG_ERR, "fail to analyze smallupdate Unique");
        return {kEndFail, UPDT_ERR_MODEL_MISMATCH};
    }

    if (CCCIsRunning()) {
        const int status = UPDTClusterPrepareExitCode(CCCHostUpgradePrepare());
        if (status != 0) {
            VLOG(LOG_ERR, "fail to analyze ccc, error = %d", status);
            return {kEndFail, status};
        }
    }

    char szManutil[256];
    if (snprintf(szManutil, sizeof(szManutil), "%s/%s", szPatchDir, kManutil) <
            (int)sizeof(szManutil) &&
        access(szManutil, F_OK) == 0) {
        VLOG(LOG_ERR, "%s exist, execute %s", kManutil, kManutil);
        if (VLIBCExec(szManutil, szPatchDir, szUpgradeVolume, nullptr, nullptr) != 0)
            VLOG(LOG_ERR, "Fail to execute %s", szManutil);
    }
    return kGoOn;
}

Outcome UpdateRun::Flash()
{
    VLOG(LOG_ERR, "==== Start flash update ====");
    VLOG(LOG_ERR, "This is X86 platform");

    if (UPDTRemoveOldNicTools() < 0) return {kEndFail, UPDT_ERR_FLASH};

    memcpy(table_, gBootImageTemplate, sizeof(table_));
    VLOG(LOG_ERR, "The VexaBoot partitions exist.");

    Progress(10);
    phase_ = 'P';
    Progress(0);

    if (VEXARedBootUpdCheckAndApply() != 0) {
        VLOG(LOG_ERR, "fail to check if the uboot update is needed");
        return {kEndFail, UPDT_ERR_BOOT_TABLE};
    }

    {
        // Every return of this block gives the boot partition back.
        UPDTPartitionHold boot;
        if (boot.Unlock() != 0) {
            VLOG(LOG_ERR, "fail to unlock boot partition");
            return {kEndFail, UPDT_ERR_FLASH};
        }

        Progress(10);
        if (VEXABootInitPatch(table_, UPDT_BOOT_IMAGE_COUNT) != 0) {
            VLOG(LOG_ERR, "fail to initialize patch info");
            return {kEndFail, UPDT_ERR_BOOT_TABLE};
        }

        Progress(30);
        if (!blGroupUpdate && VEXABootBackupPatch(table_, UPDT_BOOT_IMAGE_COUNT) != 0) {
            VLOG(LOG_ERR, "failed to backup images");
            return {kEndFail, UPDT_ERR_BACKUP};
        }

        Progress(40);
        Outcome out = VerifyLoop(boot);
        if (out.end != kEndNone) return out;

        Progress(70);
        if (boot.Lock() != 0) {
            // What was written may not all be on the disk: the old images
            // go back.
            VLOG(LOG_ERR, "fail to lock boot partition");
            blFlashDone_ = true;
            return {kEndRollback, UPDT_ERR_FLASH};
        }
    }

    Progress(80);
    if (UPDTFactoryUpdate() != 0) {
        VLOG(LOG_ERR, "fail to upgrade factory partition");
        blFlashDone_ = true;
        return {kEndRollback, UPDT_ERR_FLASH};
    }

    if (blGroupUpdate && PatchHas(kUpdateVexaboot1) && UPDTSpecialFactoryUpdate() != 0) {
        VLOG(LOG_ERR, "fail to specially upgrade factory partition");
        blFlashDone_ = true;
        return {kEndRollback, UPDT_ERR_FLASH};
    }

    if (UPDTBiosUpdate() == -1) {
        VLOG(LOG_ERR, "fail to upgrade BIOS");
        blFlashDone_ = true;
        return {kEndRollback, UPDT_ERR_FLASH};
    }
    Progress(100);

    VLOG(LOG_ERR, "==== Finish flash update ====");
    blFlashDone_ = true;
    return kGoOn;
}

// Install, then (unless a small update) verify after a relock; a failed
// verification installs again, up to five tries in all. Ends with the boot
// partition held on success.
Outcome UpdateRun::VerifyLoop(UPDTPartitionHold &boot)
{
    for (int retry = 0;;) {
        if (VEXABootInstallPatch(table_, UPDT_BOOT_IMAGE_COUNT,
                                 stModeFlags.blSmallUpdate ? 1 : 0) != 0) {
            VLOG(LOG_ERR, "failed to install images");
            if (!blGroupUpdate) (void)VEXABootRestorePatch(table_, UPDT_BOOT_IMAGE_COUNT);
            return {kEndFail, UPDT_ERR_INSTALL};
        }

        Progress(60);
        if (stModeFlags.blSmallUpdate) return kGoOn;

        // Verify what the partition holds after a fresh mount, not what the
        // page cache of this mount remembers.
        if (boot.Relock(kRelockPauseSec) != 0) {
            VLOG(LOG_ERR, "fail to unlock boot partition");
            return {kEndFail, UPDT_ERR_FLASH};
        }

        if (VEXABootVerifyPatch(VEXA_BOOT_MOUNT_POINT) == 0) return kGoOn;
        VLOG(LOG_ERR, "failed to verify images, retry %d", retry);

        if (blGroupUpdate) return {kEndFail, UPDT_ERR_FLASH};
        if (++retry == kVerifyTries) {
            blFlashDone_ = true;
            return {kEndRollback, UPDT_ERR_FLASH};
        }
    }
}

Outcome UpdateRun::PostAction()
{
    phase_ = 'C';
    Progress(0);
    if (blGroupUpdate) return kGoOn;

    if ((stModeFlags.blMigrationBackup || !stModeFlags.blSmallUpdate) &&
        VLIBCConfIsMinibay() != 1) {
        if (UPDTBackupForMigration() != 0 && VLIBCConfSupportDualHead() == 1) {
            VLOG(LOG_ERR, "Failed to backup image");
            return {kEndRollback, UPDT_ERR_MIGRATION};
        }
    }

    if (!stModeFlags.blSmallUpdate) {
        if (UPDTStageRootArchive(&patch_, stModeFlags.blDecompress ? 1 : 0) != 0) {
            UPDTRemoveStagedFiles();
            VLOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
            return {kEndRollback, UPDT_ERR_STAGING};
        }
        Progress(70);
        UPDTStageExtras();
    }
    return kGoOn;
}

void UpdateRun::Finish()
{
    Progress(100);
    VLOG(LOG_ERR, "==== Finish updater post-action ====");
    UPDTDumpPgsql();
    // "R" or "S" tells that the update is complete: what the post-action
    // staged and moved on the upgrade volume is on its disk first, not only
    // in its page cache.
    (void)UPDTFlushUpgradeVolume();
    phase_ = stModeFlags.blSilentFinish ? 'S' : 'R';
    Progress(0);
    static const char kDone[] =
        "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
    VLOG(LOG_ERR, "%s", kDone);
    UPDTLog(kDone);
    status_ = 0;
}

void UpdateRun::RemoveBackupFolder()
{
    char szPath[4096];
    snprintf(szPath, sizeof(szPath), "%s/%s", szUpgradeVolume, UPDT_BOOT_BACKUP_DIR);
    int ret = VLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (ret != 0) VLOG(LOG_ERR, "fail to remove %s [%d]", szPath, ret);
}

// A failure once the flash update may have replaced the boot images: when it
// did (not in a group update, which keeps no backup) the old images go back
// from the backup folder and the staging is taken back; then the backup
// folder is removed and the run ends through EndRun. When the boot partition
// cannot be mounted the run ends through EndAfterFailure, and when the
// restore is not sure to be on the disk through EndRun; both keep the backup
// folder.
int UpdateRun::RollBackAndEnd()
{
    if (blFlashDone_ && !blGroupUpdate) {
        UPDTPartitionHold boot;
        if (boot.Unlock() != 0) {
            // The backup and the staged files stay for whoever repairs it.
            VLOG(LOG_ERR, "fail to rollback flash (mount)");
            return EndAfterFailure();
        }
        bool blRestored = VEXABootRestorePatch(table_, UPDT_BOOT_IMAGE_COUNT) == 0;
        if (!blRestored) VLOG(LOG_ERR, "fail to rollback flash (restore)");
        if (boot.Lock() != 0) {
            // The restored images may not all have reached the disk.
            VLOG(LOG_ERR, "fail to rollback flash (unmount)");
            blRestored = false;
        }
        UPDTRemoveStagedFiles();
        // The backup may be the only complete copy of the old images left.
        if (!blRestored) return EndRun();
    }
    RemoveBackupFolder();
    return EndRun();
}

// Back to the directory the run started in; a failure to get there is the
// run's status.
void UpdateRun::ReturnToStartDir()
{
    if (fchdir(fdSaved_) != 0) status_ = UPDT_ERR_RETURN_DIR;
    (void)close(fdSaved_);
    fdSaved_ = -1;
}

// A failure that leaves nothing to put back (or nothing that can be): back to
// the starting directory, then the failure report.
int UpdateRun::EndAfterFailure()
{
    ReturnToStartDir();
    return ReportFailure();
}

// The failure tail of every failed run: the build-7135 service reset, the
// failure line in syslog and the update log, and the last progress record
// (the phase letter with the negative status). Returns the status.
int UpdateRun::ReportFailure()
{
    UPDTResetServiceReasonOnFailure();
    char szText[128];
    snprintf(szText, sizeof(szText), "Failed to accomplish the update! (errno = %d)", status_);
    VLOG(LOG_ERR, "%s", szText);
    UPDTLog(szText);
    Progress(-status_);
    return status_;
}

// The common end: back to the starting directory; with status 0 the last
// progress record (the phase letter and 0) and exit 0, otherwise the failure
// report.
int UpdateRun::EndRun()
{
    ReturnToStartDir();
    if (status_ == 0) {
        Progress(0);
        return 0;
    }
    return ReportFailure();
}

// Two whole updates at once (the update service retrying, a second request)
// would share the backup folder: the second would back up the first one's
// new images as its old ones, and a rollback of the first would restore
// them. The boot lock covers one mount of the boot partition, not a run, so
// each run holds this lock from its start to its end. It is a file lock:
// the kernel lets go of it when the holder dies, so a killed run never
// blocks the next. The descriptor is closed on exec; children that are
// forks of this run (the decompression) hold it as long as they work.
// Without the lock file (no /run to write to) the run goes on as before.
// The descriptor that holds the lock, or -1.
int TakeUpdateLock()
{
    const int fd = open(kUpdateLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VLOG(LOG_ERR, "fail to open %s [%m], running without it", kUpdateLockFile);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) VLOG(LOG_ERR, "another update is running, waiting for it to end");
    int ret;
    do {
        ret = flock(fd, LOCK_EX);
    } while (ret != 0 && errno == EINTR);
    if (ret != 0) VLOG(LOG_ERR, "fail to lock %s [%m], running without it", kUpdateLockFile);
    return fd;
}

}  // namespace

int UPDTUpdate(const char *szToolPath0)
{
    // Closing it (at the return, or the kernel at the process's end) lets
    // the next update go.
    vlib::FdHolder lock(TakeUpdateLock());
    UpdateRun run(szToolPath0);
    return run.Run();
}
