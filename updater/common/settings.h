// The run settings: set at the start and by the command line (entry/), read
// by every subsystem after that.
#ifndef UPDATER_COMMON_SETTINGS_H
#define UPDATER_COMMON_SETTINGS_H

#include <stddef.h>

extern char szUpgradeVolume[32];  // default "/volume1"
extern char szPatchDir[256];
extern char szLanguage[8];        // default "enu"
extern char szToolPath[1024];
extern bool blGroupUpdate;
extern bool blEmmcBoot;
extern bool blNoInitrd;           // "/initrd" missing: a network install

#endif  // UPDATER_COMMON_SETTINGS_H
