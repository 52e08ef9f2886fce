// The one way a checksum line is made. The checksum program is run on the
// name exactly as the line will carry it, from within the list's directory,
// so that its output already reads "crc size name"; the spot check's stored
// position and sum follow.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

constexpr size_t kCbOutput = 512;

int Fail(int code, const char *szFile, int line)
{
    VLIBCErrSet(code, szFile, line);
    return code;
}
#define CKSUM_FAIL(code) Fail((code), VLIB_SRC_NAME, __LINE__)

// The program's last output line without its newline, and the sample, both
// taken in the working directory.
int MakeLineHere(const char *szName, char *szLine, size_t cbLine)
{
    FILE *fp = VLIBCPopen(VEXA_CKSUM_PROGRAM, "r", "-o", "3", szName, (char *)nullptr);
    if (!fp) return CKSUM_FAIL(VLIB_ERR_SYSCALL);
    char szLast[kCbOutput] = "";
    char szOut[kCbOutput];
    while (VLIBCProcFgets(szOut, sizeof(szOut), fp)) {
        szOut[strcspn(szOut, "\n")] = '\0';
        memcpy(szLast, szOut, sizeof(szLast));
    }
    // The program ran but gave no checksum: its own failure, not a failure
    // to start it.
    if (VLIBCPclose(fp) != 0 || szLast[0] == '\0') return CKSUM_FAIL(VLIB_ERR_CHILD);

    long lPosition = -1, lSum = 0, lSize = 0;
    int ret = VEXACksumSample(szName, &lPosition, &lSum, &lSize);
    if (ret != 0) return ret;

    int cch = snprintf(szLine, cbLine, "%s %ld %ld\n", szLast, lSize + lPosition, lSum);
    // A cut line would be a line of another file, or no line at all.
    if (cch < 0 || (size_t)cch >= cbLine) {
        szLine[0] = '\0';
        return CKSUM_FAIL(VLIB_ERR_BUF_TOO_SMALL);
    }
    return 0;
}

}  // namespace

int VEXACksumLineMake(const char *szDir, const char *szName, char *szLine, size_t cbLine)
{
    if (!szName || !*szName || !szLine || cbLine == 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return VLIB_ERR_BAD_PARAMETER;
    }
    szLine[0] = '\0';
    if (!szDir) return MakeLineHere(szName, szLine, cbLine);

    // The child of the pipe inherits the working directory at its start;
    // the caller's own is put back before returning.
    vlib::FdHolder fdHere(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdHere.get() < 0 || chdir(szDir) != 0) return CKSUM_FAIL(VLIB_ERR_OPEN);
    int ret = MakeLineHere(szName, szLine, cbLine);
    if (fchdir(fdHere.get()) != 0) {
        szLine[0] = '\0';
        return CKSUM_FAIL(VLIB_ERR_OPEN);
    }
    return ret;
}
