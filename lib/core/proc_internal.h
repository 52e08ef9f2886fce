// Child-side steps shared by the process execution sources (proc_*.cpp). Not
// part of the library's public interface.
#ifndef VLIBC_PROC_INTERNAL_H
#define VLIBC_PROC_INTERNAL_H

#include <stdarg.h>

#include "vlibc.h"

// Points standard input, output and error at "/dev/null"; leaves them alone
// when "/dev/null" cannot be opened.
void VLIBIProcNullStdio(void);

// Takes the user id, group id and supplementary groups of the owner of the
// file szPath. 0, or -1 (logged) when any step failed.
int VLIBIProcOwnerCredentials(const char *szPath);

// Argument vector {szPath, the const char * arguments of ap up to a null
// pointer, null}, allocated with malloc (the caller frees the array only, the
// strings stay the caller's). Null when out of memory.
char **VLIBIProcArgvBuild(const char *szPath, va_list ap);

// waitpid(pid, pStatus, 0) retried while interrupted.
pid_t VLIBIProcWaitChild(pid_t pid, int *pStatus);

#endif  // VLIBC_PROC_INTERNAL_H
