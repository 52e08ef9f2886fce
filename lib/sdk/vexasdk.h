// Appliance library: system facts and kernel values, volumes and file
// systems, boot partition access. Each section below belongs to one family of
// source files under lib/sdk/<family>/.
#ifndef VEXASDK_H
#define VEXASDK_H

#include <stdint.h>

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
[[nodiscard]] int VEXABootMount(const char *szDevice, int blUnlock);
[[nodiscard]] int VEXABootPartitionUnlock(void);
[[nodiscard]] int VEXABootPartitionLock(void);
[[nodiscard]] int VEXAFactoryPartitionUnlock(void);
[[nodiscard]] int VEXAFactoryPartitionLock(void);
// The system partition's device ("/dev/md0" on RAID models, else
// "/dev/sda1"), cut to cbDevPath - 1 characters. 0, or -1 for a null buffer
// or a length below 1.
int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath);

// ---- checksum lists (cksum/) ----
//
// "checksum.vexa": one line per file, "crc size name position sum", where crc
// and size are what "/usr/bin/cksum" "-o" "3" prints, position is the file
// size plus the offset of four sampled bytes and sum their sum; an optional
// last line "# Vexacksum <sizes> <positions> <sums>" carries the totals.
// Results are 0 or one of these codes (also left in the error state):
// VLIB_ERR_OPEN, VLIB_ERR_READ, VLIB_ERR_WRITE, VLIB_ERR_STAT,
// VLIB_ERR_SYSCALL, VLIB_ERR_CHILD and the codes below.

#define VEXA_CKSUM_LIST_NAME "checksum.vexa"
#define VEXA_CKSUM_PROGRAM "/usr/bin/cksum"
#define VEXA_CKSUM_TMP_FILE "/tmp/cksum.tmp"

#define VEXA_CKSUM_ERR_SEEK 0x2600      // the sample offset cannot be reached
#define VEXA_CKSUM_ERR_NO_DIR 0x3100    // no directory given
#define VEXA_CKSUM_ERR_POSITION 0x3200  // stored position smaller than the file size
#define VEXA_CKSUM_ERR_MISMATCH 0x3800  // list malformed or not matching its files

// Samples szPath (links not followed). *plPosition below 0 asks for a random
// offset; otherwise it is a stored position (size + offset). On success
// *plPosition is the offset sampled, *plSum the sum of the four bytes there
// (fixed values for devices, FIFOs and empty files; the offset for a link)
// and *plSize the size (link length; 0 for devices and FIFOs).
// 0, VLIB_ERR_STAT, VEXA_CKSUM_ERR_POSITION, VLIB_ERR_OPEN,
// VEXA_CKSUM_ERR_SEEK, VLIB_ERR_READ (or 0x0D00 for null arguments).
[[nodiscard]] int VEXACksumSample(const char *szPath, long *plPosition, long *plSum,
                                  long *plSize);
// Checks every line of szDir/checksum.vexa against its file; the first line
// that fails ends the check with its code. A list without a verified file
// line fails (VEXA_CKSUM_ERR_MISMATCH). Leaves VEXA_CKSUM_TMP_FILE behind.
[[nodiscard]] int VEXACksumCheckDir(const char *szDir);
// Makes the line for szName (a name relative to szDir, null szDir: the
// working directory) as every writer of a list does: the last output line of
// the checksum program run on szName from within szDir, then size + a random
// sample offset and the sample's sum, and a newline. The working directory
// is unchanged afterwards. 0, VLIB_ERR_SYSCALL (the program cannot be
// started), VLIB_ERR_CHILD (it exits non-zero or prints nothing),
// VLIB_ERR_OPEN (szDir cannot be entered or left), a code of
// VEXACksumSample, VLIB_ERR_BUF_TOO_SMALL (the line does not fit cbLine).
[[nodiscard]] int VEXACksumLineMake(const char *szDir, const char *szName, char *szLine,
                                    size_t cbLine);

// ---- patch files for the system-migration backup (system/) ----

#define VEXA_PATCH_FILE_SLOT 64  // bytes per name slot

// Regular files of szDir (directory order) other than the files that never
// go into the backup, each name in a VEXA_PATCH_FILE_SLOT-byte slot of
// rgszPathInfo (cbPathInfo bytes in all); *pCount names. A name that does not
// fit a slot cannot be a boot file and is skipped. 0; -1 for a null argument
// or a size of 0; -5 when szDir cannot be opened; -7 when more names than
// slots are found.
int VEXASystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[VEXA_PATCH_FILE_SLOT],
                           size_t cbPathInfo, int *pCount);

// ---- hardware model (conf/) ----

#define VEXA_HW_VERSION_PATH "/proc/sys/kernel/vexa_hw_version"

// The first line of the hardware version (at most cbBuf - 1 characters, a
// line feed kept), cut at its first "-j". The buffer is zeroed first. 0, or
// -1 for a null buffer, a length below 1, a file that cannot be opened or
// nothing read.
int VEXAHwVersionGet(char *szBuf, int cbBuf);

// ---- directories (fs/) ----

// Creates every missing directory of szPath. mode -1: 0777 under the umask,
// else exactly mode; uid and gid both (uid_t)-1 / (gid_t)-1: no owner change,
// else each created directory gets that owner (-1 standing for the effective
// id). An existing non-directory on the way is deleted when blReplace is set.
// *ppszFailPos (may be null) points into szPath: at the end of the failing
// component, or at the end of the path on success.
// 0, or -1 with: 0x0D00 null or empty path, 0x0200 memory, 0x0800 (errno
// EEXIST) the last component is not a directory, 0xA100 (errno ENOTDIR) an
// intermediate one is not, 0x3C00 a directory cannot be created.
int VEXAFSMkdirP(const char *szPath, const char **ppszFailPos, int blReplace, uid_t uid, gid_t gid,
                 int mode);

// ---- service registry and service configuration (service/) ----
//
// Every service has a JSON description in the default layer; an override and
// a runtime layer may change it key by key (top level only). The default
// layer is read-only here. JSON objects handed out belong to the caller
// (json_object_put).

struct json_object;

#define VEXA_SERVICE_CFG_DIR "/usr/vexa/etc/vexaservice.d"
#define VEXA_SERVICE_CFG_ERROR_DIR "/usr/vexa/etc/vexaservice.d/error"

// Layer numbers.
#define VEXA_SERVICE_LAYER_DEFAULT 0   // "/usr/vexa/etc/vexaservice.d/%s.cfg"
#define VEXA_SERVICE_LAYER_OVERRIDE 1  // "/usr/vexa/etc/vexaservice.override/%s.cfg"
#define VEXA_SERVICE_LAYER_RUNTIME 2   // "/run/vexaservice/service/%s.cfg"

// Run states.
#define SERVICE_RUN_ENABLED 1
#define SERVICE_RUN_DISABLED 2
#define SERVICE_RUN_PAUSED 3

// Configuration-info kinds: exactly one bit per call.
#define VEXA_SERVICE_INFO_VOLUME 1        // "volume" in "required_resource"
#define VEXA_SERVICE_INFO_SHARE 2         // "share" in "required_resource"
#define VEXA_SERVICE_INFO_UPSTART 4       // "upstart" in "init_job_map"
#define VEXA_SERVICE_INFO_SYSV 8          // "sysv" in "init_job_map"
#define VEXA_SERVICE_INFO_REQUIRED 16     // "required_vexaservice"
#define VEXA_SERVICE_INFO_CONFLICT 32     // "conflict_vexaservice"
#define VEXA_SERVICE_INFO_FIREWALL 64     // "firewall_section_map"
#define VEXA_SERVICE_INFO_CUSTOM 128      // "custom", top level of the runtime layer
#define VEXA_SERVICE_INFO_REQUEST 256     // "request_service"

// Appends the name (file name without ".cfg") of every service with a valid
// default-layer file; invalid files are quarantined on the way. 0, or -1.
int VEXAServiceEnum(VLIBSzList **ppList);
// 1 when the merged "is_package" is exactly "yes", else 0.
int VEXAServiceIsPackage(const char *szService);
// 1 when the run state is enabled or paused, 0 when disabled or unknown.
int VEXAServiceIsEnabled(const char *szService);
// 0 with *pState set to SERVICE_RUN_*, -1 (0x0D00 arguments, 0x4000 missing
// or unknown "auto_start", or the merged view's failure).
int VEXAServiceCfgRunKeyGet(const char *szService, int *pState);
// 1 when the merged top-level szKey is a string (copied, cut to cbBuf - 1),
// 0 when absent, -1 on failure (0x4000 another JSON type).
int VEXAServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf,
                                 int cbBuf);
// Appends the kind's strings from the merged view that the list lacks. 0, or
// -1 (0x0D00 arguments or kind, 0x4000 a parent that is not an object).
int VEXAServiceCfgConfigInfoGet(const char *szService, int kind, VLIBSzList **ppList);
// Replaces the kind's array in its layer file by the list's strings (null or
// empty: the key is removed). 0, or -1.
int VEXAServiceCfgConfigInfoSet(const char *szService, int kind, const VLIBSzList *pList);
// Appends the full path of every valid default-layer file; invalid ones are
// moved to VEXA_SERVICE_CFG_ERROR_DIR. 0, or -1.
int VEXAServiceCfgEnum(VLIBSzList **ppList);
// 0 when the file satisfies the default layer's schema; -1 with 0x0D00 (null
// path), 0x0700 (missing), 0x8100 (unreadable) or 0x4000 (not JSON, or a
// schema violation, logged).
int VEXAServiceCfgValidate(const char *szPath);
// 0 with the layer file's path (cut to cbPath - 1), -1 (0x0D00) otherwise.
int VEXAServiceCfgConfigPathGet(int layer, const char *szService, char *szPath, int cbPath);
// One layer's object (a missing or unparsable override or runtime file reads
// as an empty object; a non-object one is deleted), null on failure.
struct json_object *VEXAServiceCfgLayerGet(const char *szService, int layer);
// The merged view of the three layers, null when the default layer fails.
struct json_object *VEXAServiceCfgRootObjectGet(const char *szService);
// Writes pObj as the service's layer file. 0, or -1.
int VEXAServiceCfgRootObjectSet(const char *szService, struct json_object *pObj, int layer);
// Writes pObj as pretty-printed JSON to szPath through a synced temporary
// file renamed over it, mode 0644, creating its directory. 0, or -1 with
// 0x0900 (temporary file), 0x0B00 (write), 0x2800 (rename) or the directory
// creation's code; nothing is left behind on failure.
int VEXAServiceCfgObjectWrite(const char *szPath, struct json_object *pObj);
// Appends the string elements of pObj[szKey] not yet in the list. The list's
// count, 0 when the key is absent or not an array, -1 on bad arguments.
int VEXAServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey,
                                   VLIBSzList **ppList);

// ---- key vault (vault/) ----
//
// 496 bytes of PKI key material sealed in "Sone.9" on the boot partition
// (libsodium's combined secret box: 16-byte tag, then the ciphertext) under a
// key that is never stored: it is derived at run time from the machine's
// serial number, internal MAC addresses and processor. The legacy machine
// key takes its processor part from "/proc/cpuinfo", the current one from
// CPUID. libsodium must be initialized (sodium_init) before any of these.
// The vault's messages go to syslog without a source-location prefix.

#define VEXA_VAULT_PATH "/tmp/bootmnt/Sone.9"
#define VEXA_VAULT_DIR "/tmp/bootmnt"
#define VEXA_VAULT_DATA_SIZE 496         // plaintext bytes
#define VEXA_VAULT_FILE_SIZE 512         // tag + ciphertext
#define VEXA_VAULT_FINGERPRINT_SIZE 16   // bytes of each machine fingerprint
#define VEXA_NETIF_NUM_PATH "/proc/sys/kernel/vexa_internal_netif_num"
#define VEXA_MAC_ADDRESSES_PATH "/proc/sys/kernel/vexa_mac_addresses"
#define VEXA_CPUINFO_PATH "/proc/cpuinfo"

// true when the boot partition is unlocked (up to five attempts).
bool VEXAVaultOpen(void);
// true when the boot partition is locked again (up to five attempts).
bool VEXAVaultClose(void);
// true when the vault exists, is a regular file of 512 bytes and opens with
// the current machine key.
bool VEXAVaultIsCurrent(void);
// true with the 496 plaintext bytes in pBuf when the vault opens with the
// legacy machine key; false at once for cbBuf other than 496.
[[nodiscard]] bool VEXAVaultLoadLegacy(void *pBuf, size_t cbBuf);
// true when the 496 bytes are sealed with the current machine key and the
// vault was replaced with them: a temporary file beside it is written and
// synced, then renamed over it, so a failure leaves the old vault as it was.
// Once renamed, the vault counts as flushed even when its directory cannot be
// synced (that is logged). Temporary files an earlier flush left when it was
// killed are removed first. false at once for cbBuf other than 496.
[[nodiscard]] bool VEXAVaultFlush(const void *pBuf, size_t cbBuf);

// Machine fingerprints: unkeyed BLAKE2b of one machine property into pOut.
// Every one fails (false) for an output length outside 16..64 bytes.
//
// The serial number ("/proc/sys/kernel/vexa_serial"); false when it cannot
// be read or is empty.
bool VEXAVaultFingerprintSerial(unsigned char *pOut, size_t cbOut);
// The internal interfaces' MAC addresses (VEXA_NETIF_NUM_PATH,
// VEXA_MAC_ADDRESSES_PATH); false when either file is missing or malformed.
bool VEXAVaultFingerprintNetwork(unsigned char *pOut, size_t cbOut);
// CPUID leaf 1 EAX and the processor brand string; true for any length in range.
bool VEXAVaultFingerprintProcessor(unsigned char *pOut, size_t cbOut);
// VEXA_CPUINFO_PATH without its clock lines; false when it cannot be opened.
bool VEXAVaultFingerprintCpuinfo(unsigned char *pOut, size_t cbOut);

// The derivations behind the readers above, from given inputs.
//
// Hash of szText up to its terminator.
bool VEXAVaultFingerprintText(const char *szText, unsigned char *pOut, size_t cbOut);
// pCount holds the interface count (read with "%u"; valid 1..65535; a
// non-number counts as 0), pAddresses one address per line, exactly twelve
// hexadecimal digits and a newline. Hash of 6 bytes per address for the first
// count lines (later lines ignored). false for a null stream, a count out of
// range, a missing line, a line of another length or one that does not parse.
bool VEXAVaultFingerprintNetworkFrom(FILE *pCount, FILE *pAddresses, unsigned char *pOut,
                                     size_t cbOut);
// Hash of the 4-byte signature (memory order) followed by szBrand up to its
// terminator (null: empty).
bool VEXAVaultFingerprintProcessorFrom(uint32_t signature, const char *szBrand,
                                       unsigned char *pOut, size_t cbOut);
// Hash of every line of pCpuinfo, newline included, except lines that contain
// "cpu MHz\t\t:" or "bogomips\t:" (they change with the clock). false for a
// null stream or a read error.
bool VEXAVaultFingerprintCpuinfoFrom(FILE *pCpuinfo, unsigned char *pOut, size_t cbOut);

#endif  // VEXASDK_H
