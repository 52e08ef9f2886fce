// The update tool's internal declarations: run settings, status reporting,
// version descriptors, the upgrade gate and the run modes.
#ifndef UPDATER_H
#define UPDATER_H

#include "vexasdk.h"

#include <string>

// ---- run settings and entry (updater.cpp) ----

// Run settings: set at start and by the options, read everywhere after.
extern char szUpgradeVolume[32];  // default "/volume1"
extern char szPatchDir[256];
extern char szLanguage[8];        // default "enu"
extern char szToolPath[1024];
extern bool blGroupUpdate;
extern bool blEmmcBoot;
extern bool blNoInitrd;           // "/initrd" missing: a network install

int UPDTMain(int argc, char **argv);

// ---- shell command lines (updater_shell.cpp) ----

// Single-quotes a value for /bin/sh so that no character of it (blanks,
// quotes, $, ;, newlines) can change what the command does.
std::string UPDTShellQuote(const char *szValue);
// snprintf into a fixed command buffer. Returns false, leaving the buffer
// empty, when the text does not fit: a command line cut short is never run.
bool UPDTFormatCommand(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));

// ---- status reporting (updater_status.cpp) ----

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/vexaupdate.log"

void UPDTLog(const char *szText);
int UPDTSetProgress(char letter, int value);
int UPDTWriteLockedFile(const char *szPath, const char *szText, int blWait);
int UPDTExecute(const char *szCmd);
int UPDTUmount(const char *szMountPoint);

// ---- version descriptors (updater_util.cpp) and upgrade gate (updater_gate.cpp) ----

// ---- boot and system partition (updater_boot.cpp) ----

// The -d mode: check of the system on disk against the patch in szVolume.
// Returns the exit status of the run.
int UPDTCheckSystemOnDisk(const char *szVolume);
int UPDTMountRootPartition(const char *szDevice);

#endif  // UPDATER_H
