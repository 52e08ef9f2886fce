// Verification of a directory against its checksum list: every file line is
// checked by the checksum program's crc and size and by the four-byte spot
// check; a totals line, when present, must match the sums of the lines above
// it and ends the list.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

constexpr size_t kCbLine = 512;
constexpr size_t kCbPath = 256;
constexpr size_t kCchNumberField = 15;
constexpr size_t kCchNameField = 255;
constexpr const char kTotalsTag[] = "Vexacksum";

int Fail(int code, const char *szFile, int line)
{
    VLIBCErrSet(code, szFile, line);
    return code;
}
#define CKSUM_FAIL(code) Fail((code), VLIB_SRC_NAME, __LINE__)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts the next blank-separated field of *pszPos (spaces and tabs separate;
// a newline ends the line). Null when the line has no more fields or the
// field is longer than cchMax.
const char *NextField(char **pszPos, size_t cchMax)
{
    char *p = *pszPos;
    while (IsBlank(*p)) ++p;
    if (*p == '\0' || *p == '\n') return nullptr;
    char *szStart = p;
    while (*p && *p != '\n' && !IsBlank(*p)) ++p;
    if ((size_t)(p - szStart) > cchMax) return nullptr;
    if (*p) *p++ = '\0';
    *pszPos = p;
    return szStart;
}

// A whole field that is a decimal number.
bool ParseNumber(const char *sz, long long *pll)
{
    if (!sz || !*sz) return false;
    char *szEnd = nullptr;
    errno = 0;
    long long ll = strtoll(sz, &szEnd, 10);
    if (errno != 0 || *szEnd != '\0') return false;
    *pll = ll;
    return true;
}

// Writes the whole buffer; false on any failure.
bool WriteAll(int fd, const char *p, size_t cb)
{
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= (size_t)n;
    }
    return true;
}

// Fills the scratch record for szPath: what the checksum program says about
// it, or the fixed record of a file without content to checksum.
int WriteCksumRecord(const char *szPath, const struct stat &st)
{
    vlib::FdHolder fd(VLIBCFileCreateFresh(VEXA_CKSUM_TMP_FILE));
    if (fd.get() < 0) return CKSUM_FAIL(VLIB_ERR_SYSCALL);

    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (!WriteAll(fd.get(), "0 0\n", 4)) return CKSUM_FAIL(VLIB_ERR_SYSCALL);
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string record = "0 " + std::to_string((long)st.st_size) + "\n";
        if (!WriteAll(fd.get(), record.data(), record.size())) return CKSUM_FAIL(VLIB_ERR_SYSCALL);
        return 0;
    }

    FILE *fp = VLIBCPopen(VEXA_CKSUM_PROGRAM, "r", "-o", "3", szPath, (char *)nullptr);
    if (!fp) return CKSUM_FAIL(VLIB_ERR_SYSCALL);
    bool blCopied = true;
    char szOut[kCbLine];
    while (VLIBCProcFgets(szOut, sizeof(szOut), fp)) {
        if (blCopied && !WriteAll(fd.get(), szOut, strlen(szOut))) blCopied = false;
    }
    int status = VLIBCPclose(fp);
    if (status != 0) return CKSUM_FAIL(VLIB_ERR_SYSCALL);
    if (!blCopied) return CKSUM_FAIL(VLIB_ERR_WRITE);
    return 0;
}

// The first two fields of the scratch record must read exactly as fields 1
// and 2 of the list line.
int CompareCksumRecord(const char *szCrc, const char *szSize)
{
    vlib::FileHolder fp(fopen(VEXA_CKSUM_TMP_FILE, "re"));
    if (!fp.get()) return CKSUM_FAIL(VLIB_ERR_OPEN);
    char szRecord[kCbLine];
    if (!fgets(szRecord, sizeof(szRecord), fp.get())) return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    char *pPos = szRecord;
    const char *szGotCrc = NextField(&pPos, kCchNumberField);
    const char *szGotSize = szGotCrc ? NextField(&pPos, kCchNumberField) : nullptr;
    if (!szGotSize || strcmp(szGotCrc, szCrc) != 0 || strcmp(szGotSize, szSize) != 0)
        return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    return 0;
}

struct Totals {
    long long llSizes = 0;
    long long llPositions = 0;
    long long llSums = 0;
};

// One file line against its file; adds it to the totals.
int CheckFileLine(const char *szDir, char *szLine, Totals *pTotals)
{
    char *pPos = szLine;
    const char *szCrc = NextField(&pPos, kCchNumberField);
    const char *szSize = szCrc ? NextField(&pPos, kCchNumberField) : nullptr;
    const char *szName = szSize ? NextField(&pPos, kCchNameField) : nullptr;
    const char *szPosition = szName ? NextField(&pPos, kCchNumberField) : nullptr;
    const char *szSum = szPosition ? NextField(&pPos, kCchNumberField) : nullptr;
    long long llSize = 0, llPosition = 0, llSum = 0;
    if (!szSum || !ParseNumber(szSize, &llSize) || !ParseNumber(szPosition, &llPosition) ||
        !ParseNumber(szSum, &llSum))
        return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);

    // A path cut at its buffer would name another file.
    char szPath[kCbPath];
    int cch = snprintf(szPath, sizeof(szPath), "%s/%s", szDir, szName);
    if (cch < 0 || (size_t)cch >= sizeof(szPath)) return CKSUM_FAIL(VLIB_ERR_STAT);

    struct stat st;
    if (lstat(szPath, &st) != 0) return CKSUM_FAIL(VLIB_ERR_STAT);

    int ret = WriteCksumRecord(szPath, st);
    if (ret != 0) return ret;

    // A list long enough to run a sum past its range cannot match its
    // totals line.
    if (__builtin_add_overflow(pTotals->llPositions, llPosition, &pTotals->llPositions))
        return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    // A stored position is never negative; handing one on would ask the
    // sampler for a random offset instead of the stored one.
    if (llPosition < 0) return CKSUM_FAIL(VEXA_CKSUM_ERR_POSITION);
    long lPosition = (long)llPosition, lSum = 0, lSampleSize = 0;
    ret = VEXACksumSample(szPath, &lPosition, &lSum, &lSampleSize);
    if (ret != 0) return ret;
    if (llSum != lSum || llSize != lSampleSize) return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    if (__builtin_add_overflow(pTotals->llSums, (long long)lSum, &pTotals->llSums))
        return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);

    ret = CompareCksumRecord(szCrc, szSize);
    if (ret != 0) return ret;
    if (__builtin_add_overflow(pTotals->llSizes, (long long)lSampleSize, &pTotals->llSizes))
        return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    return 0;
}

// The totals line: 0 when it matches and at least one file line came before.
int CheckTotalsLine(char *szLine, const Totals &totals, int nVerified)
{
    char *pPos = szLine + 1;
    while (IsBlank(*pPos)) ++pPos;
    size_t cchTag = 0;
    while (pPos[cchTag] && pPos[cchTag] != '\n' && !IsBlank(pPos[cchTag])) ++cchTag;
    if (cchTag != sizeof(kTotalsTag) - 1 || strncmp(pPos, kTotalsTag, cchTag) != 0)
        return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    pPos += cchTag;

    const long long rgllWant[3] = {totals.llSizes, totals.llPositions, totals.llSums};
    for (long long llWant : rgllWant) {
        long long llGot = 0;
        if (!ParseNumber(NextField(&pPos, kCchNumberField), &llGot) || llGot != llWant)
            return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    }
    if (nVerified == 0) return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
    return 0;
}

constexpr int kLineEnd = -1;

// Reads the next line of the list into szLine (kCbLine bytes, the newline
// kept). 0; kLineEnd at the end of the list (or a read error, see ferror);
// VEXA_CKSUM_ERR_MISMATCH for a line that does not fit the buffer or holds a
// NUL byte: cut there, its tail would be read as a line of its own and its
// fields would not be the ones written.
int ReadListLine(FILE *fp, char (&szLine)[kCbLine])
{
    size_t cch = 0;
    for (;;) {
        int c = getc(fp);
        if (c == EOF) {
            // A read that failed part way through a line ends the list as a
            // read error (see ferror), not as a cut line to be checked.
            if (cch == 0 || ferror(fp)) return kLineEnd;
            break;  // the last line, without its newline
        }
        if (c == '\0' || cch + 1 >= sizeof(szLine)) return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
        szLine[cch++] = (char)c;
        if (c == '\n') break;
    }
    szLine[cch] = '\0';
    return 0;
}

}  // namespace

int VEXACksumCheckDir(const char *szDir)
{
    if (!szDir || !*szDir) return CKSUM_FAIL(VEXA_CKSUM_ERR_NO_DIR);

    char szList[kCbPath];
    int cch = snprintf(szList, sizeof(szList), "%s/%s", szDir, VEXA_CKSUM_LIST_NAME);
    // A cut path would open some other directory's list.
    if (cch < 0 || (size_t)cch >= sizeof(szList)) return CKSUM_FAIL(VLIB_ERR_OPEN);
    vlib::FileHolder fpList(fopen(szList, "re"));
    if (!fpList.get()) return CKSUM_FAIL(VLIB_ERR_OPEN);

    Totals totals;
    int nVerified = 0;
    char szLine[kCbLine];
    for (;;) {
        int ret = ReadListLine(fpList.get(), szLine);
        if (ret == kLineEnd) {
            if (ferror(fpList.get())) return CKSUM_FAIL(VLIB_ERR_READ);
            return nVerified > 0 ? 0 : CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
        }
        if (ret != 0) return ret;
        if (szLine[0] == '\n' || szLine[0] == '\0') return CKSUM_FAIL(VEXA_CKSUM_ERR_MISMATCH);
        if (szLine[0] == '#') return CheckTotalsLine(szLine, totals, nVerified);

        ret = CheckFileLine(szDir, szLine, &totals);
        if (ret != 0) return ret;
        ++nVerified;
        // Lines verified so far prove nothing about a list that could not be
        // read to its end.
        if (ferror(fpList.get())) return CKSUM_FAIL(VLIB_ERR_READ);
        if (feof(fpList.get())) return 0;
    }
}
