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
// mounted) is checked before it is mounted again.
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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
        syslog(LOG_WARNING, "%s(%d): removed a leftover mount on %s", VLIB_SRC_NAME, __LINE__,
               VEXA_BOOT_MOUNT_POINT);
}

const char kFsck[] = "/sbin/e2fsck";

bool MountedAnywhere(const char *szDevice)
{
    FILE *fp = setmntent("/proc/self/mounts", "re");
    if (!fp) return true;  // cannot tell: do not check a file system in use
    bool blFound = false;
    while (struct mntent *m = getmntent(fp))
        if (strcmp(m->mnt_fsname, szDevice) == 0) blFound = true;
    (void)endmntent(fp);
    return blFound;
}

// A partition cut off while it was mounted (a power cut) is marked not
// clean in its superblock, and its bitmaps may call blocks free that its
// files still use, or the other way round: writing to it as it is could give
// a new file the blocks of an old one. The file-system check brings it back
// first, where the appliance has the program; without it the partition is
// mounted as before.
void CheckIfUnclean(const char *szDevice)
{
    unsigned char sb[1024];
    int fd = open(szDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = pread(fd, sb, sizeof(sb), 1024);
    (void)close(fd);
    if (n != (ssize_t)sizeof(sb)) return;
    // ext2 superblock: magic 0xEF53 at 56, state at 58 (1 clean, 2 errors).
    const unsigned magic = sb[56] | (unsigned)sb[57] << 8;
    const unsigned state = sb[58] | (unsigned)sb[59] << 8;
    if (magic != 0xEF53 || ((state & 1) && !(state & 2))) return;
    // Mounted, it is marked not clean too; and that mount makes ours fail.
    if (MountedAnywhere(szDevice)) return;
    if (access(kFsck, X_OK) != 0) {
        syslog(LOG_WARNING, "%s(%d): %s was not unmounted cleanly and %s is missing; mounting it unchecked",
               VLIB_SRC_NAME, __LINE__, szDevice, kFsck);
        return;
    }
    syslog(LOG_WARNING, "%s(%d): %s was not unmounted cleanly; checking it", VLIB_SRC_NAME, __LINE__,
           szDevice);
    // Preening fixes what a cut leaves; what it will not fix unattended is
    // answered yes, as no one is there to answer.
    int rc = VLIBCExec(kFsck, "-p", szDevice, nullptr, nullptr);
    if (rc < 0 || rc >= 4) rc = VLIBCExec(kFsck, "-f", "-y", szDevice, nullptr);
    if (rc < 0 || rc >= 4)
        syslog(LOG_ERR, "%s(%d): check of %s failed (%d)", VLIB_SRC_NAME, __LINE__, szDevice, rc);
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
        CheckIfUnclean(szDev);
        if (VEXABootMountDevice(szDev, VEXA_BOOT_MOUNT_POINT) != 0) {
            (void)VEXABootSemSignal();
            return -1;
        }
        return 0;
    }

    // Lock always completes: a mount point that will not unmount must not
    // keep every other writer of the boot devices waiting.
    (void)umount2(VEXA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
    (void)VEXABootSemSignal();
    return 0;
}

int VEXABootPartitionUnlock(void) { return VEXABootMount(VEXA_BOOT_DEVICE, 1); }

int VEXABootPartitionLock(void) { return VEXABootMount(VEXA_BOOT_DEVICE, 0); }

int VEXAFactoryPartitionUnlock(void) { return VEXABootMount(VEXA_FACTORY_DEVICE, 1); }

int VEXAFactoryPartitionLock(void) { return VEXABootMount(VEXA_FACTORY_DEVICE, 0); }
