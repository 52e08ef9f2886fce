// Atomic rewrite of a configuration file, shared by every key-value writer.
//
// The existing file is never modified in place: its lines are passed through a
// sink into a temporary file "<path>.XXXXXX" beside it, which is flushed,
// fsynced, given the original owner, group and mode bits and renamed over the
// target. On any failure the target is left byte-identical and the temporary
// file is removed, so a crash or an error leaves the old or the new complete
// file, never a mix.
//
// Not part of the public API; include only from lib/core/file_*.cpp.
#ifndef VLIBC_FILE_REWRITE_INTERNAL_H
#define VLIBC_FILE_REWRITE_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdio.h>

#include "file_kv_internal.h"

// Fills szName (cbName bytes) with "<szPath>.XXXXXX", each X a random letter
// or digit, and hands it to claim until claim succeeds (a result >= 0) or
// fails otherwise than with EEXIST, at most 100 names. claim's result, or -1
// with errno set (ENAMETOOLONG when the name does not fit).
template <typename Claim>
int VLIBIClaimUniqueName(const char *szPath, char *szName, size_t cbName, Claim claim);

// The random source of the names; a new seed each call.
unsigned long long VLIBIUniqueNameSeed();
char VLIBIUniqueNameChar(unsigned long long *pSeed);

template <typename Claim>
int VLIBIClaimUniqueName(const char *szPath, char *szName, size_t cbName, Claim claim)
{
    int cch = snprintf(szName, cbName, "%s.XXXXXX", szPath);
    if (cch < 0 || (size_t)cch >= cbName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unsigned long long seed = VLIBIUniqueNameSeed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (int i = 0; i < 6; ++i) szName[cch - 6 + i] = VLIBIUniqueNameChar(&seed);
        int rc = claim(szName);
        if (rc >= 0 || errno != EEXIST) return rc;
    }
    errno = EEXIST;
    return -1;
}

// Output side of a rewrite: writes to the new file and remembers whether what
// was written so far ends inside an unterminated line.
class VLIBIRewriteOut {
 public:
    explicit VLIBIRewriteOut(FILE *fp) : fp_(fp) {}
    VLIBIRewriteOut(const VLIBIRewriteOut &) = delete;
    VLIBIRewriteOut &operator=(const VLIBIRewriteOut &) = delete;

    // 0, or -1 with 0x0B00 recorded.
    [[nodiscard]] int Write(const char *p, size_t cb);
    // Writes szFormat filled with the two strings (key text, value). 0, or -1
    // with 0x0B00 (write or format error) or 0x0200 recorded.
    [[nodiscard]] int WriteFormatted(const char *szFormat, const char *szKey, const char *szValue);
    // Before appending a line: writes "\n" when the output so far ends in a
    // line without its line feed, so the new line does not run into it.
    [[nodiscard]] int EndOpenLine();

 private:
    FILE *fp_;
    bool blOpenLine_ = false;  // last byte written was not '\n'
    vlibi_kv::MallocHolder scratch_;
};

// What a rewrite does with the file's content.
class VLIBIRewriteSink {
 public:
    // One line of the existing file, with its '\n' when it has one; szLine is
    // NUL-terminated, writable and valid only during the call. 0 or -1 (error
    // state recorded).
    virtual int OnLine(char *szLine, size_t cchLine, VLIBIRewriteOut &out) = 0;
    // After the last line (or straight away for a file being created). 0 or -1.
    virtual int OnEnd(VLIBIRewriteOut &out) = 0;

 protected:
    ~VLIBIRewriteSink() = default;
};

// How a missing target is created.
enum class VLIBINewFile {
    kUmask,           // mode 0666 less the process umask, owner the caller
    kMode0644RealIds  // mode 0644, the caller's real user and group
};

// Rewrites szPath through the sink, or creates it (filled by OnEnd under a
// temporary name beside it, then renamed into place) when it does not exist.
// A symbolic link at szPath that someone else may have planted (in a
// directory others can write, owned by neither the directory's owner nor
// us) is not followed: it is replaced by the new file as a missing target
// would be, its target neither read nor written. Any other link is read
// through and replaced by the new file, as always. 0 on success, -1 on
// failure with the error state recorded and errno holding the failing call's cause:
//   0x0900 open/create failed, the target is a directory, a FIFO or a
//          device (errno EINVAL), or the temporary file cannot be created
//   0x2700 status of the target unavailable
//   0x0B00 write, flush, fsync, owner or mode change, close, or a read error
//   0x0200 out of memory
//   0x2800 rename failed
// plus whatever the sink records.
[[nodiscard]] int VLIBIFileRewrite(const char *szPath, VLIBIRewriteSink &sink, VLIBINewFile newFile);

#endif  // VLIBC_FILE_REWRITE_INTERNAL_H
