// The run settings and the mode flags: set at the start and by the command
// line (entry/), read by every subsystem after that.
#ifndef UPDATER_COMMON_SETTINGS_H
#define UPDATER_COMMON_SETTINGS_H

#include <stddef.h>

extern char szUpgradeVolume[32];  // default "/volume1"
extern char szPatchDir[256];
extern char szLanguage[8];  // default "enu"
extern char szToolPath[1024];
extern bool blGroupUpdate;
extern bool blEmmcBoot;
extern bool blNoInitrd;  // "/initrd" missing: a network install

// Per-run mode flags, set by the option parser (entry/) from the command line
// and read by the run mode it chooses (update/ reads the update's own).
struct UPDTModeFlags {
    bool blCheckDisk;              // -d: check the system on disk (network install only)
    bool blRecover;                // -a: verify the recover patch under szRecoverRootArg
    bool blPrecheck;               // -p: compatibility precheck
    bool blHookPre;                // -k pre
    bool blHookPost;               // -k post
    bool blSilentFinish;           // -s: the last record of a successful update says "S"
    bool blDecompress;             // -x: always decompress the root archive when staging
    bool blMigrationBackup;        // -i: system-migration backup even in a small update
    bool blSmallUpdate;            // -r: small update
    const char *szRecoverRootArg;  // argument of -a as given, uncut (it lives in argv)
};
extern UPDTModeFlags stModeFlags;

#endif  // UPDATER_COMMON_SETTINGS_H
