// Appliance library: system facts and kernel values, volumes and file
// systems, boot partition access. Each section below belongs to one family of
// source files under lib/sdk/<family>/.
#ifndef VEXASDK_H
#define VEXASDK_H

#include "vexaha.h"
#include "vlibc.h"

// ---- system facts and serial numbers (conf/) ----

#define VEXA_SERIAL_KIND_SERIAL 0
#define VEXA_SERIAL_KIND_CUSTOM 1

int VLIBCConfSupportDualHead(void);
int VLIBCConfSystemDRRunning(void);
int VLIBCConfDefaultKeyIsYes(const char *szKey);
int VLIBCConfIsMinibay(void);
int VLIBCConfSupportRaid(void);
int VLIBCConfSupportUart2(void);
int VEXAInfoGetSerialNumber(char *szBuf, int cbBuf, int kind);
int VEXAGetSerial(char *szBuf, int cbBuf);
int VEXAGetCustomSerial(char *szBuf, int cbBuf);
int VEXAGlusterConfGet(const char *szKey, char *szBuf, int cbBuf);
int VEXAGlusterRoleGet(void);
int VEXAGlusterRoleCheck(int roleMask);
int VEXAGlusterHasRoleBit1(void);

// ---- volumes and file systems (volume/, fs/) ----
//
// Answers from the storage service's volume table, the kernel's mount table
// and statfs. Lists returned here belong to the caller.

#define VOLUME_TABLE_PATH "/run/vexastorage/volumetab"

// Volume path types (one per path) and volume locations share these bits.
#define VOLUME_TYPE_INTERNAL 1   // /volumeN
#define VOLUME_TYPE_EUNIT 2      // /volumeXN (expansion unit)
#define VOLUME_TYPE_USB 4        // /volumeUSBN
#define VOLUME_TYPE_SATA 8       // /volumeSATAN
#define VOLUME_TYPE_GLUSTER 64   // /volumeGlusterN

// Error state codes of this family (besides 0x0D00 and 0x0200).
#define VEXA_ERR_VOLUME_TABLE 0xF100
#define VEXA_ERR_VOLUME_INFO 0x8300

// Volume table column values.
#define VOLTAB_STATUS_NORMAL 1u
#define VOLTAB_STATUS_CRASHED 2u
#define VOLTAB_TASK_NONE 1u
#define VOLTAB_TASK_BUILDING 2u
#define VOLTAB_CNR_CROSS 1u
#define VOLTAB_CNR_INTERNAL 2u
#define VOLTAB_CNR_EUNIT 4u
#define VOLTAB_CNR_OTHER 8u

// One accepted line of the volume table.
struct VOLTAB_ROW {
    char szDevPath[128];      // column 1, cut at 127 characters
    char szMountPoint[128];   // column 2, cut at 127 characters
    unsigned int status;      // VOLTAB_STATUS_*
    unsigned int task;        // VOLTAB_TASK_*
    unsigned int containerType;  // VOLTAB_CNR_*
    unsigned int location;    // VOLUME_TYPE_INTERNAL, _EUNIT, _USB or _SATA
    struct VOLTAB_ROW *pNext;
};
typedef struct VOLTAB_ROW VOLTAB_ROW;

// Filter callback results: what VolumeTableEnum does with the row just read.
#define VOLTAB_FILTER_KEEP 0        // keep it, read on
#define VOLTAB_FILTER_DROP 1        // drop it, read on
#define VOLTAB_FILTER_KEEP_STOP 2   // keep it, stop reading
#define VOLTAB_FILTER_ABORT 3       // drop everything, VolumeTableEnum fails
typedef int (*VOLTAB_FILTER_FN)(const VOLTAB_ROW *pRow, void *pUserData);

// The filter used by the enumerations: pUserData points to an unsigned int
// location mask; keeps rows whose location shares a bit with it, drops the
// others; a null row or mask aborts.
int VolumeTableLocationFilter(const VOLTAB_ROW *pRow, void *pUserData);

// Reads VOLUME_TABLE_PATH into *ppRows (newest line first). A null filter
// keeps every row. 0 on success, also with an empty list when the table does
// not exist; -1 on failure (0x0D00 for a null ppRows) with *ppRows null.
[[nodiscard]] int VolumeTableEnum(VOLTAB_ROW **ppRows, VOLTAB_FILTER_FN pfnFilter,
                                  void *pUserData);
void VolumeTableFree(VOLTAB_ROW *pRows);

// VolumePathParse result.
struct VOLUME_PATH_INFO {
    int volNumber;   // decimal number after the type prefix
    int pathType;    // VOLUME_TYPE_*
};
typedef struct VOLUME_PATH_INFO VOLUME_PATH_INFO;

// VolumePathParseFull result.
struct VOLUME_PATH_INFO_FULL {
    char szVolumePath[128];  // the volume root the path lies in
    int pathType;            // VOLUME_TYPE_*
};
typedef struct VOLUME_PATH_INFO_FULL VOLUME_PATH_INFO_FULL;

// 1 and *pInfo filled for a supported volume path, 0 for any other path,
// -1 (0x0D00) for null arguments.
int VolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);
// 0 and *pInfo filled with the volume root of szPath, -1 when szPath is not in
// a volume (0x0D00 for null arguments).
int VolumePathParseFull(const char *szPath, VOLUME_PATH_INFO_FULL *pInfo);

// File-system type codes.
#define FS_TYPE_VFAT 0
#define FS_TYPE_EXT3 1
#define FS_TYPE_EXT4 2
#define FS_TYPE_BTRFS 3
#define FS_TYPE_NTFS 5
#define FS_TYPE_CIFS 6
#define FS_TYPE_HFSPLUS 7
#define FS_TYPE_ISO9660 8
#define FS_TYPE_UDF 9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS 11
#define FS_TYPE_GVFS 12
#define FS_TYPE_AUFS 13
#define FS_TYPE_NFS 14
#define FS_TYPE_EXFAT 18
#define FS_TYPE_VEXAHBKPVFS 20

// File-system access states.
#define FS_ACCESS_RW 1u
#define FS_ACCESS_RO 2u   // mounted read-only, or marked corrupt

// One mounted file system.
struct FS_INFO {
    char szMountPath[256];
    char szDevice[256];                  // first column of /proc/mounts
    unsigned long long ullAvailBytes;    // block size x blocks free to unprivileged users
    unsigned long long ullTotalBytes;    // block size x total blocks
    unsigned int accessState;            // FS_ACCESS_*
    unsigned int fsType;                 // FS_TYPE_*
    unsigned long long ullFreeInodes;
    unsigned long long ullTotalInodes;
};
typedef struct FS_INFO FS_INFO;

// FSPathEnum filter flags.
#define FS_PATH_RW 1   // keep read-write mounts
#define FS_PATH_RO 2   // keep read-only mounts

struct FS_PATH_FILTER {
    const char *szPrefix;  // keep only mount directories beginning with it; null: all
    int flags;             // FS_PATH_RW | FS_PATH_RO; 0 keeps every mount
};
typedef struct FS_PATH_FILTER FS_PATH_FILTER;

// Appends the mount directories of /proc/mounts (in file order, aufs mounts
// skipped) that pass the filter (null: all) to the allocated list *ppList.
// 0, or -1 (null list, unreadable mount table).
[[nodiscard]] int FSPathEnum(const FS_PATH_FILTER *pFilter, VLIBSzList **ppList);
// Bytes free to unprivileged users on the file system holding szPath; 0 on
// failure.
unsigned long long FSGetFSAvailSize(const char *szPath);
// One slot per path of pPaths, filled when the path is a mount point of a
// known type. Returns the number of filled slots, -1 on failure (*prgpInfo
// null). Release the array with FSInfoFreeAll(array, pPaths->nItem).
[[nodiscard]] int FSInfoGetAll(const VLIBSzList *pPaths, FS_INFO ***prgpInfo);
void FSInfoFreeAll(FS_INFO **rgpInfo, int nSlot);
// One-path form: 1 with *ppInfo set (release with FSInfoFree), 0 with *ppInfo
// null when szPath is not a mount point of a known type, -1 on failure.
[[nodiscard]] int FSInfoGet(const char *szPath, FS_INFO **ppInfo);
void FSInfoFree(FS_INFO *pInfo);

// One data volume.
struct VOLUME_INFO {
    int volNumber;                       // from the mount point
    int pathType;                        // VOLUME_TYPE_*
    unsigned int containerType;          // VOLTAB_CNR_* from the table
    int fsType;                          // FS_TYPE_*, -1 when not mounted
    char szDevPath[32];
    int blMounted;                       // 1 when /proc/mounts has the mount point
    char szMountPath[32];
    unsigned long long ullAvailBytes;
    unsigned long long ullTotalBytes;
    int blUsable;                        // 0 when crashed, read-only, corrupt or unmounted
    struct VOLUME_INFO *pNext;
};
typedef struct VOLUME_INFO VOLUME_INFO;

// Converts table rows into information records appended to *ppResult (in
// row order). 0, or -1 with nothing appended.
[[nodiscard]] int VolumeInfoListFromTable(VOLUME_INFO **ppResult, const VOLTAB_ROW *pRows,
                                          int blFirstOnly, int blIncludeBrickVolumes);
// Internal and expansion-unit volumes sorted by volume number; null when there
// are none or on failure.
VOLUME_INFO *VolumeMountVolInfoEnum(int blFirstOnly, int blIncludeBrickVolumes);
// typeMask bits VOLUME_TYPE_INTERNAL/_EUNIT give VolumeMountVolInfoEnum's
// list, _USB/_SATA append those volumes in table order; 0 means internal.
VOLUME_INFO *VolumeMountVolAllEnum(int blFirstOnly, int typeMask, int blIncludeBrickVolumes);
void VolumeInfoListFree(VOLUME_INFO *pList);
// 1 when the volume holding szPath carries a brick of the distributed file
// system, 0 when not, -1 on failure.
int VolumeIsUsedByGlusterfs(const char *szPath);
// 1 when the volume root directory holds an entry whose name contains
// "@brick", 0 when none does, negative when it cannot be listed.
int VEXAGlusterVolumeHasBrick(const char *szVolumeRoot);

// ---- boot partition access (boot/, disk/) ----

#define VEXA_BOOT_SEM_KEY 0x09335808
#define VEXA_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define VEXA_BOOT_DEVICE "/dev/vexaboot2"
#define VEXA_FACTORY_DEVICE "/dev/vexaboot1"
#define VEXA_INSTALL_FLAG_PATH "/proc/sys/kernel/vexa_install_flag"

// The boot lock's semaphore id (the set is created at value 1 by its first
// user). false when it cannot be had or pSemId is null.
bool VEXABootSemGet(int *pSemId);
// Takes the boot lock (blocking, no time-out) and raises the install-flag
// count. false with nothing held when either fails.
bool VEXABootSemWait(void);
// Lowers the install-flag count and gives the lock back (always). false only
// when the count could not be lowered.
bool VEXABootSemSignal(void);
// Creates the mount point and mounts the device as ext2, else vfat. 0, or
// non-zero (silently when the device is busy).
int VEXABootMountDevice(const char *szDevice, const char *szMountPoint);
// blUnlock 1: take the lock and mount szDevice (null: the boot partition) on
// VEXA_BOOT_MOUNT_POINT; 0, or -1 with nothing held. Any other value: unmount
// and give the lock back; always 0.
int VEXABootMount(const char *szDevice, int blUnlock);
int VEXABootPartitionUnlock(void);
int VEXABootPartitionLock(void);
int VEXAFactoryPartitionUnlock(void);
int VEXAFactoryPartitionLock(void);
// The system partition's device ("/dev/md0" on RAID models, else
// "/dev/sda1"), cut to cbDevPath - 1 characters. 0, or -1 for a null buffer
// or a length below 1.
int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath);

#endif  // VEXASDK_H
