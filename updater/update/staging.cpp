// Payload staging: the root archive and the extras are not installed here;
// they are placed on the upgrade volume under fixed names, and the next boot
// finishes the update from there. The root archive is decompressed when the
// volume has room for it (or -x asks for it) and moved otherwise; either way
// it gets a checksum list beside it.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/report.h"
#include "common/settings.h"
#include "common/shell.h"
#include "common/version.h"
#include "update/update.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

// The patch's root archive, and the names things are staged under on the
// upgrade volume.
constexpr char kRootArchive[] = "hda1.tgz";
constexpr char kStagedTar[] = "VexaUpgrade.tar";
constexpr char kStagedTarGz[] = "VexaUpgrade.tar.gz";
constexpr char kStagedPackages[] = "VexaUpgradePackages";
constexpr char kStagedIndexdb[] = "VexaUpgradeIndexdb.txz";
constexpr char kStagedHdpack[] = "VexaUpgradeVexahdpackImg.txz";
constexpr char kSasTool[] = "sas_fw_upgrade_tool";
// Room left free on the upgrade volume beyond the unpacked archive.
constexpr long long kStagingMarginKiB = 10240LL;

const char kMvCmd[] = "/bin/mv -f %s %s";
const char kRm[] = "/bin/rm";

std::string InPatch(const char *szName)
{
    char szPath[4096];
    snprintf(szPath, sizeof(szPath), "%s/%s", szPatchDir, szName);
    return szPath;
}

std::string OnVolume(const char *szName)
{
    char szPath[4096];
    snprintf(szPath, sizeof(szPath), "%s/%s", szUpgradeVolume, szName);
    return szPath;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The staged archive's bytes reach the disk before a list claims them: on a
// file system that allocates late, a power cut could otherwise keep the
// list and lose the archive's blocks. 0 or -1.
int FlushStagedFile(const std::string &path)
{
    vlib::FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || fsync(fd.get()) != 0) {
        VLOG(LOG_ERR, "failed to flush %s [%m]", path.c_str());
        return -1;
    }
    return 0;
}

// "/bin/mv -f <patch>/<name> <volume>/<staged>", both quoted. 0 or -1.
int MoveToVolume(const char *szName, const char *szStaged, char *szCmd, size_t cbCmd)
{
    if (!UPDTFormatCommand(szCmd, cbCmd, kMvCmd, UPDTShellQuote(InPatch(szName).c_str()).c_str(),
                           UPDTShellQuote(OnVolume(szStaged).c_str()).c_str()))
        return -1;
    return UPDTExecute(szCmd);
}

// Decompresses the root archive into szTarget in a child and reports
// progress once a second until it ends. 0 or -1.
int Decompress(const std::string &source, const std::string &target, long long llExtractKiB)
{
    VLOG(LOG_ERR, "Decompress hda1.tgz to VexaUpgrade.tar");
    char szCmd[4096];
    if (!UPDTFormatCommand(szCmd, sizeof(szCmd), "/usr/bin/xz -cd %s > %s",
                           UPDTShellQuote(source.c_str()).c_str(),
                           UPDTShellQuote(target.c_str()).c_str())) {
        VLOG(LOG_ERR, "UPDTExecute(%s) fail.", "/usr/bin/xz -cd");
        return -1;
    }

    pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        VLOG(LOG_ERR, "VLIBCProcFork fail" VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return -1;
    }
    if (pid == 0) {
        if (UPDTExecute(szCmd) == 0) _exit(0);
        VLOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
        _exit(1);
    }

    // Readable once the child has ended; without it (an old kernel) the
    // loop simply sleeps.
    vlib::FdHolder pidfd((int)syscall(SYS_pidfd_open, pid, 0));
    long long llLastSize = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
            return -1;
        }
        // A child that can never be reaped would be polled forever.
        if (r < 0 && errno == ECHILD) {
            VLOG(LOG_ERR, "lost the decompression child %d, err=%m", (int)pid);
            return -1;
        }
        struct stat st;
        if (stat(target.c_str(), &st) == 0) {
            llLastSize = (long long)st.st_size;
        } else if (errno != ENOENT) {
            VLOG(LOG_ERR, "failed to stat %s, err=%m", target.c_str());
        }
        (void)UPDTSetProgress('C', UPDTDecompressProgress(llLastSize, llExtractKiB));
        // A second between records, but no longer than the child lives: the
        // update goes on as soon as the archive is whole.
        struct pollfd exited = {pidfd.get(), POLLIN, 0};
        if (pidfd.get() < 0 || poll(&exited, 1, 1000) < 0) sleep(1);
    }
}

// Splits szPath into its directory and base name, each in a 256-byte buffer.
bool SplitPath(const char *szPath, char (&szDir)[256], char (&szBase)[256])
{
    std::string copy1(szPath), copy2(szPath);
    const char *szD = dirname(&copy1[0]);
    const char *szB = basename(&copy2[0]);
    if (strlen(szD) >= sizeof(szDir) || strlen(szB) >= sizeof(szBase)) return false;
    snprintf(szDir, sizeof(szDir), "%s", szD);
    snprintf(szBase, sizeof(szBase), "%s", szB);
    return true;
}

// Replaces szList with szText as a whole: a temporary file beside it,
// written, synced and renamed. 0 or -1 (nothing of the new list left).
int WriteListAtomically(const char *szList, const char *szText)
{
    std::string tmp = std::string(szList) + ".XXXXXX";
    vlib::FdHolder fd(mkostemp(&tmp[0], O_CLOEXEC));
    if (fd.get() < 0) {
        VLOG(LOG_ERR, "Failed to open file %s", szList);
        return -1;
    }
    const size_t cbText = strlen(szText);
    size_t cbDone = 0;
    while (cbDone < cbText) {
        ssize_t cb = write(fd.get(), szText + cbDone, cbText - cbDone);
        if (cb < 0 && errno == EINTR) continue;
        if (cb <= 0) break;
        cbDone += (size_t)cb;
    }
    if (cbDone != cbText) {
        VLOG(LOG_ERR, "writing unequal bytes to file");
        (void)unlink(tmp.c_str());
        return -1;
    }
    if (fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0 || rename(tmp.c_str(), szList) != 0) {
        VLOG(LOG_ERR, "Failed to open file %s", szList);
        (void)unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTDecompressProgress(long long llSizeBytes, long long llExtractKiB)
{
    // A descriptor without the unpacked size gives nothing to measure by.
    if (llExtractKiB <= 0) return 0;
    long long llPercent = (llSizeBytes / 1024 * 100) / llExtractKiB;
    // 0.7 x P in whole numbers: in floating point 0.7 x 90 is 62.99..., not 63.
    long long llProgress = llPercent / 10 * 7 + llPercent % 10 * 7 / 10;
    return llProgress > INT_MAX ? INT_MAX : (int)llProgress;
}

namespace {

// The middle of UPDTWriteStagedChecksum, run from the staged file's
// directory szDir (szBase is its name there). 0 or -1 after logging why.
int WriteListHere(const char *szStaged, const char *szDir, const char *szBase)
{
    if (!VLIBCFileIsRegular(szStaged)) {
        VLOG(LOG_ERR, "%s not exists!", szStaged);
        return -1;
    }

    // The one line writer every list shares: the checksum program's last
    // line, then size + sample position and the sample's sum.
    char szLine[256];
    int ret = VEXACksumLineMake(nullptr, szBase, szLine, sizeof(szLine));
    if (ret == VLIB_ERR_SYSCALL) {
        VLOG(LOG_ERR, "cksum popen failed!");
        return -1;
    }
    if (ret == VLIB_ERR_CHILD) {
        // The program started but gave no checksum to write.
        VLOG(LOG_ERR, "cksum of %s failed or printed nothing", szStaged);
        return -1;
    }
    if (ret != 0) {
        VLOG(LOG_ERR, "Failed to calculate checksum of %s", szStaged);
        return -1;
    }

    char szList[256];
    if (snprintf(szList, sizeof(szList), "%s/%s", szDir, VEXA_CKSUM_LIST_NAME) >=
        (int)sizeof(szList)) {
        VLOG(LOG_ERR, "Failed to open file %s", szList);
        return -1;
    }
    return WriteListAtomically(szList, szLine);
}

}  // namespace

int UPDTWriteStagedChecksum(const char *szStaged)
{
    if (!szStaged || !*szStaged) return -1;

    // The checksum program prints the name it is given: it runs in the
    // staged file's directory on the bare name, so that the line names the
    // file as it lies beside the list.
    vlib::MallocPtr<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        VLOG(LOG_ERR, "Failed to getcwd [%m]");
        return -1;
    }
    char szDir[256];
    char szBase[256];
    if (!SplitPath(szStaged, szDir, szBase)) {
        VLOG(LOG_ERR, "Failed to strdup [%s]", strerror(ENAMETOOLONG));
        return -1;
    }
    if (chdir(szDir) != 0) {
        VLOG(LOG_ERR, "Failed to chdir [%m]");
        return -1;
    }
    int ret = WriteListHere(szStaged, szDir, szBase);
    // Back where the caller was on every path, a failed one included.
    if (chdir(cwd.get()) != 0) {
        VLOG(LOG_ERR, "Failed to chdir back to %s [%m]", cwd.get());
        return -1;
    }
    if (ret == 0) VLOG(LOG_ERR, "checksum of %s is written", szStaged);
    return ret;
}

int UPDTStageRootArchive(const UPDT_PATCH_VERSION *pPatch, int blDecompress)
{
    const std::string source = InPatch(kRootArchive);
    if (!Exists(source)) return 0;

    const long long llExtractKiB = pPatch ? pPatch->llExtractSize : 0;
    bool blUnpack = blDecompress != 0;
    if (!blUnpack) {
        long long llNeed = 0;
        if (pPatch)
            llNeed = UPDTSaturatedSum(
                UPDTSaturatedSum(pPatch->llExtractSize, pPatch->llPackageExtractSize),
                UPDTSaturatedSum(pPatch->llIndexdbExtractSize, pPatch->llHdpackImgExtractSize));
        struct statfs st;
        if (llNeed <= 0) {
            VLOG(LOG_ERR, "Bad parameters %lld", llNeed);
        } else if (statfs(szUpgradeVolume, &st) != 0) {
            VLOG(LOG_ERR, "Failed to statfs %s [%m]", szUpgradeVolume);
        } else {
            unsigned long long ullFree =
                (unsigned long long)st.f_bsize * (unsigned long long)st.f_bavail / 1024;
            if (ullFree > (unsigned long long)UPDTSaturatedSum(llNeed, kStagingMarginKiB - 1)) {
                blUnpack = true;
            } else {
                VLOG(LOG_ERR, "Require %llu KB > free space %llu KB",
                     (unsigned long long)UPDTSaturatedSum(llNeed, kStagingMarginKiB), ullFree);
            }
        }
    }

    // The list beside the staged archive only ever names that archive. One
    // left by an earlier staging would claim a file that is about to be
    // rewritten: it goes first, and the new list follows a whole archive.
    const std::string list = OnVolume(VEXA_CKSUM_LIST_NAME);
    if (unlink(list.c_str()) != 0 && errno != ENOENT) {
        VLOG(LOG_ERR, "failed to remove %s [%m]", list.c_str());
        return -1;
    }

    std::string staged;
    if (blUnpack) {
        staged = OnVolume(kStagedTar);
        if (Decompress(source, staged, llExtractKiB) != 0) return -1;
    } else {
        VLOG(LOG_ERR, "Move hda1.tgz to %s", kStagedTarGz);
        char szCmd[4096];
        if (MoveToVolume(kRootArchive, kStagedTarGz, szCmd, sizeof(szCmd)) != 0) {
            VLOG(LOG_ERR, "UPDTExecute(%s) fail.", szCmd);
            return -1;
        }
        staged = OnVolume(kStagedTarGz);
    }

    if (FlushStagedFile(staged) != 0) return -1;
    if (UPDTWriteStagedChecksum(staged.c_str()) != 0) {
        VLOG(LOG_ERR, "Failed to write checksum of %s under %s", staged.c_str(), szUpgradeVolume);
        return -1;
    }
    return 0;
}

void UPDTStageExtras(void)
{
    char szCmd[4096];
    if (Exists(InPatch("packages")) &&
        MoveToVolume("packages", kStagedPackages, szCmd, sizeof(szCmd)) != 0)
        VLOG(LOG_ERR, "mv packages to %s/VexaUpgradePackages fail.", szUpgradeVolume);

    if (Exists(InPatch("indexdb.txz")) &&
        MoveToVolume("indexdb.txz", kStagedIndexdb, szCmd, sizeof(szCmd)) != 0)
        VLOG(LOG_ERR, "mv indexdb.txz to %s/VexaUpgradeIndexdb.txz fail.", szUpgradeVolume);

    if (Exists(InPatch("vexahdpack_img.txz")) &&
        MoveToVolume("vexahdpack_img.txz", kStagedHdpack, szCmd, sizeof(szCmd)) != 0)
        VLOG(LOG_ERR, "mv vexahdpack_img.txz to %s/VexaUpgradeVexahdpackImg.txz fail.",
             szUpgradeVolume);

    const std::string tool = InPatch(kSasTool);
    if (Exists(tool) && access(tool.c_str(), X_OK) == 0) {
        const std::string old = OnVolume(kSasTool);
        if (Exists(old) && VLIBCExec(kRm, "-rf", old.c_str(), nullptr, nullptr) != 0)
            VLOG(LOG_ERR, "remove %s fail [%m]", old.c_str());
        if (MoveToVolume(kSasTool, kSasTool, szCmd, sizeof(szCmd)) != 0)
            VLOG(LOG_ERR, "%s fail.", szCmd);
    }
}

int UPDTFlushUpgradeVolume(void)
{
    vlib::FdHolder fd(open(szUpgradeVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || syncfs(fd.get()) != 0) {
        VLOG(LOG_ERR, "failed to flush %s [%m]", szUpgradeVolume);
        return -1;
    }
    return 0;
}

void UPDTRemoveStagedFiles(void)
{
    static const struct {
        const char *szName;
        bool blTree;  // a directory, removed with rm -rf
    } kStaged[] = {
        {kStagedTar, false},     {kStagedTarGz, false},  {kStagedPackages, true},
        {kStagedIndexdb, false}, {kStagedHdpack, false}, {kSasTool, true},
    };
    for (const auto &staged : kStaged) {
        const std::string path = OnVolume(staged.szName);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (staged.blTree) {
            if (VLIBCExec(kRm, "-rf", path.c_str(), nullptr, nullptr) != 0)
                VLOG(LOG_ERR, "remove %s fail [%m]", path.c_str());
        } else if (unlink(path.c_str()) != 0) {
            VLOG(LOG_ERR, "unlink %s fail [%m]", path.c_str());
        }
    }
}
