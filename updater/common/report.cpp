// Status reporting of the tool: the update log, the progress file that the
// user interface polls and the message file it shows a refusal from. None of
// these can stop an update: a lost log line or progress record is simply not
// written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "common/report.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

// The user interface reads the progress file while we write it; a reader
// holding its lock for a moment is waited for this many times.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUsec = 337;

// Opens szPath for writing over its start. The file sits in world-writable
// /tmp, where anyone may have planted a link (to a system file we would then
// overwrite), a FIFO (which would hang us) or anything else: only a regular
// file with no other name is written. Anything else is taken away and a new
// file made in its place, so that the user interface still gets its record.
int OpenOwnRegular(const char *szPath)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
            (void)close(fd);
        } else if (errno != ENOENT && errno != ELOOP && errno != EISDIR && errno != ENXIO) {
            return -1;
        }
        // Logs what it found there.
        if (VLIBCFileClearName(szPath) != 0) return -1;
        fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

void UPDTLog(const char *szText)
{
    if (!szText) return;

    char szTime[64] = "";
    time_t now = time(nullptr);
    struct tm tmLocal;
    if (localtime_r(&now, &tmLocal)) {
        if (strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &tmLocal) == 0) szTime[0] = '\0';
    }

    size_t cbLine = strlen(szText) + 24;
    char *szLine = new (std::nothrow) char[cbLine];
    if (!szLine) return;
    snprintf(szLine, cbLine, "%s\t%s", szTime, szText);
    (void)VLIBCErrorLogSet(UPDT_LOG_FILE, szLine);
    delete[] szLine;
}

int UPDTSetProgress(char letter, int value)
{
    if (value > 100) value = 100;
    char szRecord[32];
    snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", letter, value);
    return UPDTWriteLockedFile(UPDT_PROGRESS_FILE, szRecord, 1);
}

void UPDTSetMessage(const char *szText)
{
    if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", szText, "%s=\"%s\"\n") < 0)
        VLOG(LOG_ERR, "Failed to VLIBCFileSetKeyValue" VLIB_ERR_FMT, VLIB_ERR_ARGS);
}

int UPDTWriteLockedFile(const char *szPath, const char *szText, int blWait)
{
    if (!szPath || !szText) return -1;

    // Never truncate: the record is written over the start of the file and
    // the reader relies on what follows it staying in place.
    vlib::FdHolder file(OpenOwnRegular(szPath));
    if (file.get() < 0) return -1;

    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (!blWait) return -2;
        bool blLocked = false;
        for (int retry = 1; retry <= kLockRetries; ++retry) {
            if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
                blLocked = true;
                break;
            }
            if (retry < kLockRetries) usleep(kLockPauseUsec);
        }
        if (!blLocked) return -2;
    }

    int ret = 0;
    size_t cbText = strlen(szText);
    size_t cbDone = 0;
    while (cbDone < cbText) {
        ssize_t cb = pwrite(file.get(), szText + cbDone, cbText - cbDone, (off_t)cbDone);
        if (cb < 0 && errno == EINTR) continue;
        if (cb <= 0) {
            ret = -3;
            break;
        }
        cbDone += (size_t)cb;
    }

    (void)flock(file.get(), LOCK_UN);
    return ret;
}
