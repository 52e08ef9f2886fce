// Mounting the boot and factory partitions on "/tmp/bootmnt" under the boot
// lock ("unlock"), and unmounting them again ("lock"). An unlock that fails
// holds nothing: the lock is already given back, so the caller must not lock.
//
// A holder killed while it had a partition mounted leaves the mount behind:
// the semaphore comes back by itself, the mount does not. Once an unlock
// holds the lock no one else can legitimately have "/tmp/bootmnt" mounted,
// so it takes such a leftover down first; otherwise every later unlock would
// fail with EBUSY and the appliance could not update until a reboot.
//
// A partition that was not unmounted cleanly (a power cut while it was
// mounted) is checked before it is mounted again, and not mounted when the
// check cannot mend it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vexasdk.h"

namespace {

bool IsRootDirectory(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

// The mount point lies in world-writable /tmp: whatever someone else put at
// its name (a link to /etc, which mkdir and mount would follow; a file; a
// directory they own and could swap for a link) is moved or removed first,
// and the partition is mounted only on a directory of root, which no one
// else can then rename or replace.
int PrepareMountPoint(const char *szMountPoint)
{
    struct stat st;
    if (lstat(szMountPoint, &st) == 0 && !IsRootDirectory(szMountPoint) &&
        VLIBCFileClearName(szMountPoint) != 0) {
        syslog(LOG_ERR, "%s(%d): refusing to mount on %s: cannot move away what is there",
               VLIB_SRC_NAME, __LINE__, szMountPoint);
        return -1;
    }
    if (VLIBCExec("/bin/mkdir", "-p", szMountPoint, nullptr, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", VLIB_SRC_NAME, __LINE__);
        return -1;
    }
    // Planted again between the two steps: mkdir -p accepts a link to a
    // directory.
    if (!IsRootDirectory(szMountPoint)) {
        syslog(LOG_ERR, "%s(%d): refusing to mount on %s: not a directory of root", VLIB_SRC_NAME,
               __LINE__, szMountPoint);
        return -1;
    }
    return 0;
}

}  // namespace

int VEXABootMountDevice(const char *szDevice, const char *szMountPoint)
{
    if (PrepareMountPoint(szMountPoint) != 0) return -1;

    int rc = mount(szDevice, szMountPoint, "ext2", MS_SILENT, nullptr);
    if (rc == 0) return 0;
    // Busy means mounted already (here or elsewhere): another file system
    // type cannot change that, and the caller treats it as a plain failure.
    if (errno == EBUSY) return rc;

    rc = mount(szDevice, szMountPoint, "vfat", MS_SILENT, nullptr);
    if (rc == 0) return 0;
    int savedErrno = errno;
    if (savedErrno != EBUSY) {
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", VLIB_SRC_NAME,
               __LINE__, szDevice, szMountPoint, savedErrno);
    }
    return rc;
}

namespace {

// Mounts stack, so a leftover is unmounted until nothing is left, within
// reason: a mount point that keeps unmounting is not ours to loop on.
void RemoveLeftoverMounts(void)
{
    for (int i = 0; i < 16 && umount2(VEXA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0; ++i)
        syslog(LOG_ERR, "%s(%d): removed a leftover mount on %s", VLIB_SRC_NAME, __LINE__,
               VEXA_BOOT_MOUNT_POINT);
}

const char kFsck[] = "/sbin/e2fsck";
const char kTune[] = "/sbin/tune2fs";
// How much of one check's output goes to syslog.
constexpr int kMaxCheckLines = 20;

// Whether the device is mounted anywhere, told by its device number: the
// same partition may be mounted under another name (another node, a link).
bool MountedAnywhere(const char *szDevice)
{
    struct stat st;
    if (stat(szDevice, &st) != 0 || !S_ISBLK(st.st_mode)) return true;  // cannot tell
    FILE *fp = fopen("/proc/self/mountinfo", "re");
    if (!fp) return true;  // cannot tell: do not check a file system in use
    bool blFound = false;
    char *szLine = nullptr;
    size_t cbLine = 0;
    while (!blFound && getline(&szLine, &cbLine, fp) > 0) {
        // "<id> <parent> <major>:<minor> ..."
        unsigned int devMajor = 0, devMinor = 0;
        if (sscanf(szLine, "%*d %*d %u:%u", &devMajor, &devMinor) == 2)
            blFound = devMajor == major(st.st_rdev) && devMinor == minor(st.st_rdev);
    }
    free(szLine);
    (void)fclose(fp);
    return blFound;
}

// Runs the checker with one or two options, its output to syslog (the
// first kMaxCheckLines lines; a repair can remove a kernel's name, and
// support staff must be able to see that it did). Its exit code, -1 when it
// could not run.
int RunCheck(const char *szDevice, const char *szOpt1, const char *szOpt2)
{
    char *argv[] = {const_cast<char *>(kFsck), const_cast<char *>(szOpt1),
                    const_cast<char *>(szOpt2 ? szOpt2 : szDevice),
                    szOpt2 ? const_cast<char *>(szDevice) : nullptr, nullptr};
    FILE *fp = VLIBCPopenv(kFsck, "rBe", argv);
    if (!fp) return -1;
    char szLine[1024];
    int lines = 0;
    while (VLIBCProcFgets(szLine, sizeof(szLine), fp)) {
        szLine[strcspn(szLine, "\n")] = '\0';
        if (szLine[0] == '\0') continue;
        if (++lines <= kMaxCheckLines)
            syslog(LOG_ERR, "%s(%d): %s: %s", VLIB_SRC_NAME, __LINE__, kFsck, szLine);
    }
    if (lines > kMaxCheckLines)
        syslog(LOG_ERR, "%s(%d): %s: %d more lines not logged", VLIB_SRC_NAME, __LINE__, kFsck,
               lines - kMaxCheckLines);
    const int status = VLIBCPclose(fp);
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

enum SuperState { kUnknown, kClean, kUnclean };

// What an ext2 partition's superblock says: clean, or not (not unmounted
// cleanly, errors seen, or a journal needing recovery); kUnknown when it
// cannot be read or is no ext2 file system.
SuperState ReadSuperState(const char *szDevice)
{
    unsigned char sb[1024];
    int fd = open(szDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kUnknown;
    ssize_t n = pread(fd, sb, sizeof(sb), 1024);
    (void)close(fd);
    if (n != (ssize_t)sizeof(sb)) return kUnknown;
    // ext2 superblock: magic 0xEF53 at 56, state at 58 (1 clean, 2 errors),
    // compatible features at 92 (4: journal), incompatible ones at 96 (4:
    // the journal needs recovery).
    auto le16 = [&](int at) { return sb[at] | (unsigned)sb[at + 1] << 8; };
    auto le32 = [&](int at) { return le16(at) | (unsigned)le16(at + 2) << 16; };
    if (le16(56) != 0xEF53) return kUnknown;
    const unsigned state = le16(58);
    const bool blRecovery = (le32(92) & 0x4) && (le32(96) & 0x4);
    return ((state & 1) && !(state & 2) && !blRecovery) ? kClean : kUnclean;
}

// A partition cut off while it was mounted (a power cut) is marked not
// clean in its superblock (a journaled one: needing recovery), and its
// bitmaps may call blocks free that its files still use, or the other way
// round: writing to it as it is could give a new file the blocks of an old
// one. The file-system check brings it back first, where the appliance has
// the program; without it the partition is mounted as before. False when
// the check could not mend it: such a partition is not mounted for writing.
// *pblChecked tells whether a check ran.
bool CheckIfUnclean(const char *szDevice, bool *pblChecked)
{
    *pblChecked = false;
    if (ReadSuperState(szDevice) != kUnclean) return true;
    // Mounted, it is marked not clean too; and that mount makes ours fail.
    if (MountedAnywhere(szDevice)) return true;
    if (access(kFsck, X_OK) != 0) {
        syslog(LOG_ERR,
               "%s(%d): %s was not unmounted cleanly and %s is missing; mounting it unchecked",
               VLIB_SRC_NAME, __LINE__, szDevice, kFsck);
        return true;
    }
    syslog(LOG_ERR, "%s(%d): %s was not unmounted cleanly; checking it", VLIB_SRC_NAME, __LINE__,
           szDevice);
    *pblChecked = true;
    // Preening fixes what a cut leaves; what it will not fix unattended is
    // answered yes, as no one is there to answer. 4 and above: errors left.
    int rc = RunCheck(szDevice, "-p", nullptr);
    if (rc < 0 || rc >= 4) rc = RunCheck(szDevice, "-f", "-y");
    if (rc < 0 || rc >= 4) {
        syslog(LOG_ERR, "%s(%d): check of %s failed (%d); not mounting it", VLIB_SRC_NAME, __LINE__,
               szDevice, rc);
        return false;
    }
    return true;
}

// What a repair reconnected into lost+found ("#<inode>": a copy whose name
// a power cut lost, say) only takes room that the next copy beside a file
// needs, and nothing can find it there: it is removed, each logged.
void RemoveReconnected(const char *szDevice)
{
    const std::string dir = std::string(VEXA_BOOT_MOUNT_POINT) + "/lost+found";
    DIR *pDir = opendir(dir.c_str());
    if (!pDir) return;
    std::vector<std::string> names;
    while (struct dirent *pEnt = readdir(pDir)) {
        const char *sz = pEnt->d_name;
        if (sz[0] == '#' && sz[1] && strspn(sz + 1, "0123456789") == strlen(sz + 1))
            names.push_back(sz);
    }
    (void)closedir(pDir);
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        const int rc = VLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr);
        syslog(LOG_ERR, "%s(%d): removed %s, which the check of %s reconnected, result[%d]",
               VLIB_SRC_NAME, __LINE__, path.c_str(), szDevice, rc);
    }
}

// Marks a partition whose write-back failed so that the next unlock checks
// it; true when the mark is on the disk. The kernel writes "clean" over the
// superblock at unmount even when one of the partition's writes failed (a
// bitmap, say), and a partition marked clean is mounted unchecked. The mark
// sets the error state, which the unlock treats as not clean. It is a
// superblock write itself and may fail on a disk going bad: the lock's
// failure is then what keeps the caller from trusting the partition.
// fdDev: the device, open since before the mark and its earlier errors
// already collected, so that its fsync reports whether the mark's own write
// failed.
bool MarkForCheck(const char *szDevice, int fdDev)
{
    if (ReadSuperState(szDevice) == kUnknown) return false;  // no ext2 to mark
    return VLIBCExec(kTune, "-E", "force_fsck", szDevice, nullptr) == 0 && fsync(fdDev) == 0 &&
           ReadSuperState(szDevice) == kUnclean;
}

// Unmounts "/tmp/bootmnt" and tells whether everything written to the
// partition reached it: the mounted file system is flushed first and its
// result checked, the device's write-back errors are looked at again after
// the unmount (which writes the bitmaps and the superblock), and so is the
// file system's own error state. -1 (the partition marked for a check,
// one line logged) when a write failed.
int UnmountChecked(const char *szDevice)
{
    struct stat stDev, stMnt;
    // The device's write-back errors from here on: an open file of it
    // reports, on fsync, every one since it was opened.
    const int fdDev = open(szDevice, O_RDONLY | O_CLOEXEC);
    const int fdMnt = open(VEXA_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only the partition's own mount is flushed and judged here.
    const bool blOurs = fdDev >= 0 && fdMnt >= 0 && fstat(fdDev, &stDev) == 0 &&
                        S_ISBLK(stDev.st_mode) && fstat(fdMnt, &stMnt) == 0 &&
                        stMnt.st_dev == stDev.st_rdev;
    int err = 0;
    if (blOurs && syncfs(fdMnt) != 0) err = errno;
    if (fdMnt >= 0) (void)close(fdMnt);
    const bool blUnmounted = umount2(VEXA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0;
    if (blOurs && blUnmounted) {
        if (fsync(fdDev) != 0 && err == 0) err = errno;
        // The file system found a fault of its own (a failed metadata write
        // it noticed, say).
        if (err == 0 && ReadSuperState(szDevice) == kUnclean) err = EIO;
    }
    // Only a device that was flushed after the unmount is marked (err is
    // set only then).
    const bool blMarked = err != 0 && blUnmounted && MarkForCheck(szDevice, fdDev);
    if (fdDev >= 0) (void)close(fdDev);
    if (err == 0) return 0;
    syslog(LOG_ERR, "%s(%d): writing back %s failed (errno:%d); %s", VLIB_SRC_NAME, __LINE__,
           szDevice, err,
           blMarked ? "marked for a check at its next unlock" : "could not mark it for a check");
    return -1;
}

}  // namespace

int VEXABootMount(const char *szDevice, int blUnlock)
{
    char szDev[4096];
    snprintf(szDev, sizeof(szDev), "%s", szDevice ? szDevice : VEXA_BOOT_DEVICE);

    if (blUnlock == 1) {
        // Without the lock nothing may be mounted, and there is nothing to
        // give back: the wait has already released whatever it took.
        if (!VEXABootSemWait()) return -1;
        RemoveLeftoverMounts();
        bool blChecked = false;
        if (!CheckIfUnclean(szDev, &blChecked) ||
            VEXABootMountDevice(szDev, VEXA_BOOT_MOUNT_POINT) != 0) {
            (void)VEXABootSemSignal();
            return -1;
        }
        if (blChecked) RemoveReconnected(szDev);
        return 0;
    }

    // Lock always gives the lock back: a mount point that will not unmount
    // must not keep every other writer of the boot devices waiting. Its
    // result tells whether what was written reached the disk.
    const int rc = UnmountChecked(szDev);
    (void)VEXABootSemSignal();
    return rc;
}

int VEXABootPartitionUnlock(void) { return VEXABootMount(VEXA_BOOT_DEVICE, 1); }

int VEXABootPartitionLock(void) { return VEXABootMount(VEXA_BOOT_DEVICE, 0); }

int VEXAFactoryPartitionUnlock(void) { return VEXABootMount(VEXA_FACTORY_DEVICE, 1); }

int VEXAFactoryPartitionLock(void) { return VEXABootMount(VEXA_FACTORY_DEVICE, 0); }
