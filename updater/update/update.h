// The whole update: the space checks that decide whether it fits, the
// pre-update checks built on them, the check of the system on disk (network
// install), the staging of the root archive and the extras on the upgrade
// volume for the next boot, the system-migration backup and the recover
// patch, the finishing work that depends on the build being replaced, and
// the sequence of the phases with the rollback of the boot images.
#ifndef UPDATER_UPDATE_UPDATE_H
#define UPDATER_UPDATE_UPDATE_H

#include <limits.h>
#include "common/version.h"

// ---- space checks ----

// a + b, or the largest (smallest) value when the sum is beyond it: a patch
// may announce any sizes, and a sum that wrapped around would read as a
// small one that fits.
inline long long UPDTSaturatedSum(long long a, long long b)
{
    long long sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return a > 0 ? LLONG_MAX : LLONG_MIN;
}

// Queries one partition of szDisk ("sda" or "/dev/sda") through the sector
// listing of "/sbin/sfdisk". Its size in 512-byte sectors, with the start
// sector and the type id (hexadecimal column) stored; -1 when the query
// fails or the listing line is not complete (the type must be followed by a
// blank or tab).
long long RCPartitionConfigs(int partNo, const char *szDisk, unsigned long long *pStart,
                             unsigned long long *pType);
// The line parser of RCPartitionConfigs: one line of the sector listing
// (device, start, end, size, type id, type name; a line that begins with a
// blank has no device column). The size column read as a decimal number,
// with the start (decimal) and the type id (hexadecimal) stored; -1 when a
// column is missing or the type id is not followed by a blank or tab.
long long UPDTSfdiskLineParse(const char *szLine, unsigned long long *pStart,
                              unsigned long long *pType);
// The data-volume test shared by the update and the precheck: some internal
// data volume ("/volumeN", mounted read-write) must have more than twice the
// package extract size free. 0 when one has (or the appliance has no
// internal data volume), 1 when internal volumes exist and none has room,
// -1 when the volumes cannot be listed. szFunc names the caller in the log
// lines; *pllNeededKiB receives the KiB needed (a size too large to double
// stays as large as it can be rather than wrapping around).
int UPDTDataVolumeTest(const UPDT_PATCH_VERSION *pPatch, const char *szFunc,
                       long long *pllNeededKiB);
// 1 when partition 1 of /dev/sda, llSectors long, belongs to an old layout
// (partition 3 starts past sector 1333331 and partition 1 has one of the two
// sizes old layouts shipped with), whose partition 1 is then counted as
// 361431 KiB; else 0.
int IsSystemPartitionResizable(long long llSectors);
// 1 when the system partition holds llExtractKiB plus the margin (10240
// KiB); 0 when it does not or cannot be measured.
int CheckSystemPartitionSize(long long llExtractKiB);

// ---- pre-update checks ----

// The checks ahead of an update: patch version, system partition, upgrade
// gate, model, data volumes (old builds), and in a network install the gate
// against the system on disk. 0, or the update error number of the first
// refusal. *pPatch is zeroed and filled with the patch's descriptor.
int CheckPackageSize(int blNoInitrd, UPDT_PATCH_VERSION *pPatch);

// ---- the system on disk ----

// Where the disk's system partition is mounted while the tool reads or
// writes it.
#define UPDT_SYSTEM_ROOT "/tmpRoot"

// "/tmpRoot" for one scope: Mount() mounts the disk's system partition
// there; when the scope ends, "/tmpRoot" is unmounted whether or not Mount()
// ran or succeeded, so that a mount an earlier, killed run left there goes
// too.
class UPDTSystemRootMount {
public:
    UPDTSystemRootMount() = default;
    ~UPDTSystemRootMount();
    UPDTSystemRootMount(const UPDTSystemRootMount &) = delete;
    UPDTSystemRootMount &operator=(const UPDTSystemRootMount &) = delete;

    // Mounts the system partition of the disk at "/tmpRoot" (or finds it
    // there). 0, or -1 when its device cannot be learnt or mounted (logged).
    [[nodiscard]] int Mount();
};

// The -d mode: check of the system on disk against the patch in szVolume.
// Returns the exit status of the run.
int UPDTCheckSystemOnDisk(const char *szVolume);
// The upgrade gate against the system on the disk, which a network install
// replaces: mounts it through root, reads its version and passes it and the
// patch (*pPatch, or when null the descriptor read from szPatchDir once the
// system was read) through CheckUpgradeVersion, an equal build allowed. 0
// when the gate passes or the disk holds no readable system; otherwise the
// update error number (UPDT_ERR_MOUNT_ROOT when it cannot be mounted).
int UPDTCheckSystemOnDiskGate(UPDTSystemRootMount &root, const UPDT_PATCH_VERSION *pPatch,
                              const char *szPatchDir, int blNoInitrd);
// Mounts szDevice at "/tmpRoot" unless it is mounted there already. 0 when it
// is there afterwards; otherwise the failing command's result as
// UPDTShellRun gives it: its exit code, 128 + the signal when it was killed,
// -1 when the shell could not run it or the command line did not fit.
int UPDTMountRootPartition(const char *szDevice);

// ---- payload staging ----

// Places the patch's root archive on the upgrade volume, decompressed
// (blDecompress, or room for the unpacked sizes of *pPatch plus the margin)
// or moved, and writes its checksum list there. Progress "C" 0..70 while
// decompressing. 0, also when the patch has no root archive; -1 on failure.
int UPDTStageRootArchive(const UPDT_PATCH_VERSION *pPatch, int blDecompress);
// Progress value while decompressing: 70% of the share of llExtractKiB that
// llSizeBytes of output make (integer steps, 0..70 for a complete archive);
// 0 when the descriptor gives no unpacked size.
int UPDTDecompressProgress(long long llSizeBytes, long long llExtractKiB);
// Writes szStaged's checksum line as the only line of the list
// "checksum.vexa" in its directory (replaced as a whole). 0 or -1.
int UPDTWriteStagedChecksum(const char *szStaged);
// Moves the packages, index database, hardware pack image and SAS firmware
// tool to their staged names. Failures are only logged.
void UPDTStageExtras(void);
// Flushes the upgrade volume's file system (syncfs): what was staged on it,
// moved there or removed from it is on its disk once this returns 0. -1
// after logging why.
int UPDTFlushUpgradeVolume(void);
// Takes a staging back: removes every staged name from the upgrade volume
// (the checksum list stays).
void UPDTRemoveStagedFiles(void);

// ---- system-migration backup and the recover patch ----

// Keeps the patch's files and their checksum lines in "/tmpRoot/.vexa/patch"
// on the disk's system partition; "/tmpRoot" is unmounted afterwards. 0 or -1.
int UPDTBackupForMigration(void);
// The -a mode: verifies <szRoot>/.vexa/patch. The exit status, 0 or -1.
int UPDTCheckRecoverPatch(const char *szRoot);

// ---- finishing work ----

// On systems up to build 5873: writes and runs the database dump script.
// Failures are only logged; the script never stays behind.
void UPDTDumpPgsql(void);
// Takes one "orvane-upgrade" out of the runtime "custom" list of every
// package service. Failures are only logged.
void UPDTResetServiceReason(void);
// The failure tail's choice: UPDTResetServiceReason on build "7135" exactly,
// otherwise only a log line.
void UPDTResetServiceReasonOnFailure(void);

// ---- update sequence ----

// The whole update, started from szToolPath0 (the program's first word,
// whose directory is the patch). Runs after any other whole update of this
// appliance has ended (logging once that it waits). The exit status.
int UPDTUpdate(const char *szToolPath0);

#endif  // UPDATER_UPDATE_UPDATE_H
