// Shell command lines: quoting, bounded formatting and running them.
#ifndef UPDATER_COMMON_SHELL_H
#define UPDATER_COMMON_SHELL_H

#include <stddef.h>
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

#endif  // UPDATER_COMMON_SHELL_H
