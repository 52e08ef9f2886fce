// Building and running shell command lines. Every path or name that goes into
// a command line for the shell is quoted here, and a line that does not fit
// its buffer is refused instead of cut: a truncated command can do something
// else.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/settings.h"
#include "common/shell.h"
#include "vexasdk.h"

std::string UPDTShellQuote(const char *szValue)
{
    std::string quoted = "'";
    for (const char *p = szValue ? szValue : ""; *p; ++p) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    quoted += '\'';
    return quoted;
}

bool UPDTFormatCommand(char *szBuf, size_t cbBuf, const char *szFormat, ...)
{
    if (!szBuf || cbBuf == 0) return false;
    va_list ap;
    va_start(ap, szFormat);
    int cch = vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
    if (cch < 0 || (size_t)cch >= cbBuf) {
        szBuf[0] = '\0';
        return false;
    }
    return true;
}

int UPDTShellRun(const char *szCmd)
{
    int status = system(szCmd);
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Killed: no exit code, but never success.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int UPDTExecute(const char *szCmd)
{
    if (!szCmd) return -1;

    int ret = UPDTShellRun(szCmd);
    if (ret == 0) return 0;
    VLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd, ret);
    return -1;
}

int UPDTUmount(const char *szMountPoint)
{
    if (!szMountPoint) return -1;

    // A network install forces the unmount; a booted system unmounts the
    // point together with everything mounted below it.
    char szCmd[1024];
    if (!UPDTFormatCommand(szCmd, sizeof(szCmd),
                           blNoInitrd ? "/bin/umount -f %s" : "/bin/umount -R %s",
                           UPDTShellQuote(szMountPoint).c_str())) {
        VLOG(LOG_ERR, "mount point too long to unmount: %.64s...", szMountPoint);
        return -1;
    }
    return UPDTShellRun(szCmd);
}

int UPDTScratchListCreate(const char *szList, mode_t mode)
{
    const int fd = VLIBCFileCreateFresh(szList);
    if (fd < 0) return -1;
    (void)fchmod(fd, mode);
    (void)close(fd);
    return 0;
}

int UPDTScratchListAppend(const char *szList, const char *szCksumList, const char *szName,
                          bool blDashE, char *szCmd, size_t cbCmd)
{
    if (!UPDTFormatCommand(szCmd, cbCmd,
                           blDashE ? "/bin/grep -i -e %s %s >> %s" : "/bin/grep -i %s %s >> %s",
                           UPDTShellQuote(szName).c_str(), UPDTShellQuote(szCksumList).c_str(),
                           UPDTShellQuote(szList).c_str()))
        return -1;
    return UPDTShellRun(szCmd);
}
