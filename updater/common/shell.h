// Shell command lines: quoting, bounded formatting and running them, the
// logged command and unmount helpers, and the scratch lists that shell
// greps fill.
#ifndef UPDATER_COMMON_SHELL_H
#define UPDATER_COMMON_SHELL_H

#include <stddef.h>
#include <sys/types.h>
#include <string>

// Single-quotes a value for /bin/sh so that no character of it (blanks,
// quotes, $, ;, newlines) can change what the command does.
std::string UPDTShellQuote(const char *szValue);
// snprintf into a fixed command buffer. Returns false, leaving the buffer
// empty, when the text does not fit: a command line cut short is never run.
bool UPDTFormatCommand(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Runs a command line through the shell and waits for it. Its exit code;
// 128 + signal when the command was killed (a killed command has no exit
// code, but must never read as success); -1 when the shell could not run.
int UPDTShellRun(const char *szCmd);
// Runs szCmd as UPDTShellRun does. 0 when it exited 0; -1 for a null
// command and for any other outcome (an exit code, a kill, no shell), which
// is logged with the command line and UPDTShellRun's result.
int UPDTExecute(const char *szCmd);
// Unmounts szMountPoint (quoted): "/bin/umount -f" in a network install,
// "/bin/umount -R" (with everything mounted below it) otherwise. The
// command's result as UPDTShellRun gives it, not logged; -1 for a null
// mount point or one too long for the command line (logged).
int UPDTUmount(const char *szMountPoint);

// Scratch lists in /tmp that shell greps fill with checksum lines. /tmp is
// world-writable and the shell's redirections follow links, so each list is
// first made a new, empty file of this process.

// Removes whatever is at szList and creates it new and empty with the given
// mode. 0, or -1 with the library error set (the caller logs it).
int UPDTScratchListCreate(const char *szList, mode_t mode);
// Appends to szList the lines of the checksum list szCksumList that name
// szName (case-insensitive grep; with blDashE the name follows "-e", so a
// name that begins with "-" is still a pattern). The command's result as
// UPDTShellRun gives it, -1 when the command line does not fit; szCmd
// receives the command line ("" when it did not fit).
int UPDTScratchListAppend(const char *szList, const char *szCksumList, const char *szName,
                          bool blDashE, char *szCmd, size_t cbCmd);

#endif  // UPDATER_COMMON_SHELL_H
