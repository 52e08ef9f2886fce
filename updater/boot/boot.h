// The boot partition's images: the patch's boot-image table, and the
// backup, install, restore and verification of the kernel, ramdisk and
// checksum lists on the boot partition; the replacement of one file on the
// boot or factory partition and the removal of one boot file; the removal
// of obsolete tool archives; the patch's boot loader script.
#ifndef UPDATER_BOOT_BOOT_H
#define UPDATER_BOOT_BOOT_H

#include <string>
#include "vexasdk.h"

// ---- holding the boot or factory partition ----

// The boot partition (or the factory partition) held unlocked: taken with
// the system-wide boot lock and mounted at VEXA_BOOT_MOUNT_POINT, for as
// long as the hold lives. However its scope is left, a partition still held
// is unmounted and the lock given back, so a failure path cannot leave it
// mounted or the lock taken. Lock() gives it back at a chosen moment (its
// result is the caller's to log); Relock() is the verification pause.
class UPDTPartitionHold {
public:
    enum Which { kBoot, kFactory };

    explicit UPDTPartitionHold(Which which = kBoot) : which_(which) {}
    ~UPDTPartitionHold() { (void)Lock(); }
    UPDTPartitionHold(const UPDTPartitionHold &) = delete;
    UPDTPartitionHold &operator=(const UPDTPartitionHold &) = delete;

    // Takes the lock and mounts the partition: 0, or the unlock's non-zero
    // result with nothing held. A hold that is held already returns 0.
    [[nodiscard]] int Unlock();
    // Unmounts the partition and gives the lock back: the lock's result, 0
    // when nothing was held.
    int Lock();
    // Gives the partition back, waits pauseSec seconds and takes it again,
    // so that what is read next comes from the disk rather than from the
    // page cache of the earlier mount. The result of taking it again.
    [[nodiscard]] int Relock(unsigned int pauseSec);
    bool Held() const { return held_; }

private:
    Which which_;
    bool held_ = false;
};

// The operations below that work on the boot partition expect it unlocked
// (mounted at VEXA_BOOT_MOUNT_POINT) and the patch directory as the working
// directory, so that patch file names are relative names.

#define UPDT_BOOT_BACKUP_DIR "vexab@ckup"  // in the upgrade volume
#define UPDT_BOOT_IMAGE_COUNT 8

// One boot file: its name on the boot partition and in the patch.
struct VEXA_BOOT_IMAGE {
    char szName[64];                // on the boot partition; key of its checksum line
    char szPatchFile[64];           // in the patch directory
    unsigned long long ullSize;     // allocated bytes (blocks x 512), set by init
    int blInPatch;                  // 1 when the patch holds the file, set by init
    int blRequired;                 // 1 when the patch must hold the file
};

// The eight boot files in their fixed order; copied into a working table at
// the start of every flash update.
extern const VEXA_BOOT_IMAGE gBootImageTemplate[UPDT_BOOT_IMAGE_COUNT];

// Describes the patch's boot files. 0, or -1 when a required one is missing
// or a file cannot be examined (nothing is changed).
[[nodiscard]] int VEXABootInitPatch(VEXA_BOOT_IMAGE *pTable, int count);
// Saves the boot partition's copies of the patch's boot files in
// <upgrade volume>/vexab@ckup. 0, or -1 (folder or a required copy failed).
[[nodiscard]] int VEXABootBackupPatch(VEXA_BOOT_IMAGE *pTable, int count);
// Writes the patch's boot files to the boot partition (or removes those that
// do not belong there) and, unless blSmallUpdate, a new checksum list made
// of the patch's lines for them. 0; -1 when a step fails; the update error
// number when a version descriptor cannot be read.
[[nodiscard]] int VEXABootInstallPatch(VEXA_BOOT_IMAGE *pTable, int count, int blSmallUpdate);
// Puts every boot file of the patch back as the backup has it (a file
// without backup did not exist before and is removed). Goes through every
// entry; 0, or -1 when any of them failed.
[[nodiscard]] int VEXABootRestorePatch(VEXA_BOOT_IMAGE *pTable, int count);
// Checks szDir against its checksum list. 0 or -1.
[[nodiscard]] int VEXABootVerifyPatch(const char *szDir);
// Replaces VEXA_BOOT_MOUNT_POINT/szName (a relative path below the mount
// point, "zImage" or "EFI/boot/grub.conf": the boot or the factory
// partition, whichever is unlocked) with a copy of szSource, through the
// temporary name ".<name>.new" beside it, so that the file is always either
// old or new. The temporary has its name on the disk before its bytes are
// written. The new file keeps the old file's mode, or with blKeepSource the
// source's mode, owner and times (a copy with "-a"). 0; the copy's positive
// exit code; -1 otherwise. The old file is untouched on failure, unless the
// partition had no room for the copy beside it and it was written in place.
// *pCopyCmd (when given) is the copy command that ran last ("" when none
// did).
[[nodiscard]] int UPDTBootReplaceFile(const char *szSource, const char *szName,
                                      std::string *pCopyCmd = nullptr, bool blKeepSource = false);
// Removes the temporary that UPDTBootReplaceFile(.., szName, ..) of a run
// stopped by a power cut may have left beside szName, logging it: it only
// takes room that a tight partition needs.
void UPDTBootRemoveLeftoverCopy(const char *szName);
// Removes one file from the boot partition, unlocking and locking it around
// the removal. 0 when the file is gone or was never there; the removal's
// positive exit code; -1 when the partition cannot be unlocked.
[[nodiscard]] int UPDTBootRemoveFile(const char *szName);

// ---- around the image set ----

// Removes the obsolete NIC tool archives from the boot partition. 0, or the
// first negative result (the partition could not be unlocked).
int UPDTRemoveOldNicTools(void);
// Runs the patch's boot loader script when there is one. 0, or -1 when the
// shell could not run it.
int VEXARedBootUpdCheckAndApply(void);

#endif  // UPDATER_BOOT_BOOT_H
