// The appliance's serial numbers, published by its kernel under
// /proc/sys/kernel. A serial that does not fit the caller's buffer yields an
// empty buffer and the code 0x0D00 while the call still returns 0: callers
// treat an empty buffer as a missing serial.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "conf_internal.h"
#include "vexasdk.h"

namespace {
// The kernel's serial values are at most this long (a line feed included).
constexpr int kSerialMaxRead = 35;

const char *SerialPath(int kind)
{
    switch (kind) {
    case VEXA_SERIAL_KIND_SERIAL:
        return "/proc/sys/kernel/vexa_serial";
    case VEXA_SERIAL_KIND_CUSTOM:
        return "/proc/sys/kernel/vexa_custom_serial";
    default:
        return nullptr;
    }
}

// Reads at most kSerialMaxRead bytes into szText (NUL-terminated). false when
// the file cannot be opened or read.
bool ReadSerialFile(const char *szPath, char (&szText)[kSerialMaxRead + 1])
{
    int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t cbDone = 0;
    bool blOk = true;
    while (cbDone < (size_t)kSerialMaxRead) {
        ssize_t cb = read(fd, szText + cbDone, (size_t)kSerialMaxRead - cbDone);
        if (cb < 0 && errno == EINTR) continue;
        if (cb < 0) {
            blOk = false;
            break;
        }
        if (cb == 0) break;
        cbDone += (size_t)cb;
    }
    (void)close(fd);
    szText[cbDone] = '\0';
    return blOk;
}
}  // namespace

int VEXAInfoGetSerialNumber(char *szBuf, int cbBuf, int kind)
{
    if (!szBuf || cbBuf < 1) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *szPath = SerialPath(kind);
    if (!szPath) return -1;
    return vexa_conf::SerialNumberFromFile(szPath, szBuf, cbBuf);
}

int vexa_conf::SerialNumberFromFile(const char *szPath, char *szBuf, int cbBuf)
{
    char szText[kSerialMaxRead + 1];
    if (!ReadSerialFile(szPath, szText)) return -1;
    size_t cch = strlen(szText);
    if (cch > 0 && szText[cch - 1] == '\n') szText[--cch] = '\0';

    if (cch < (size_t)cbBuf) {
        memcpy(szBuf, szText, cch + 1);
        return 0;
    }
    memset(szBuf, 0, (size_t)cbBuf);
    VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
    return 0;
}

int VEXAGetSerial(char *szBuf, int cbBuf)
{
    return VEXAInfoGetSerialNumber(szBuf, cbBuf, VEXA_SERIAL_KIND_SERIAL);
}

int VEXAGetCustomSerial(char *szBuf, int cbBuf)
{
    return VEXAInfoGetSerialNumber(szBuf, cbBuf, VEXA_SERIAL_KIND_CUSTOM);
}
