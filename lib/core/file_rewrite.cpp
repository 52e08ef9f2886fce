// The one atomic-rewrite routine behind VLIBCFileSetKeyValue and
// VLIBCFileSetKeys: temporary file beside the target, copy through a sink,
// flush, fsync, original owner and mode, rename; the temporary file is
// removed on every failure.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "file_rewrite_internal.h"
#include "vlibc.h"
#include "vlibc_name.h"

using vlibi_kv::FdHolder;
using vlibi_kv::FileHolder;
using vlibi_kv::LineReader;

namespace {

// Temporary and listing paths live in buffers of this size.
constexpr size_t kPathBufSize = 4096;

// Removes a file this call created unless the call succeeded (release()).
class UnlinkGuard {
 public:
    explicit UnlinkGuard(const char *szPath) : szPath_(szPath) {}
    ~UnlinkGuard()
    {
        if (szPath_) {
            int savedErrno = errno;
            (void)unlink(szPath_);
            errno = savedErrno;
        }
    }
    UnlinkGuard(const UnlinkGuard &) = delete;
    UnlinkGuard &operator=(const UnlinkGuard &) = delete;
    void release() { szPath_ = nullptr; }

 private:
    const char *szPath_;
};

// Flush and fsync; 0 or -1 with 0x0B00.
int FlushAndSync(FILE *fp)
{
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}

// Closes the stream for good; 0 or -1 with 0x0B00 (a close can report a
// delayed write error, so it is checked like a write).
int CloseChecked(FileHolder &file)
{
    if (fclose(file.release()) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}

// A new file "<path>.XXXXXX" beside szPath, created exclusively with the
// given mode (the process umask applies, as for any new file). Fills the
// template in szTemp. The descriptor, or -1 with errno set.
int OpenTempBeside(const char *szPath, mode_t mode, char (&szTemp)[kPathBufSize])
{
    return VLIBIClaimUniqueName(szPath, szTemp, sizeof szTemp, [mode](const char *szName) {
        return open(szName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
}

// The target does not exist: the new file is written under a temporary name
// beside it and renamed to its name once complete, so that a reader never
// sees it empty or half written. Creation races like any rewrite: when
// another writer creates the file meanwhile, the last complete file renamed
// into place is the file. A failed call removes its temporary file and
// leaves no file behind.
int CreateNew(const char *szPath, VLIBIRewriteSink &sink, VLIBINewFile newFile)
{
    const mode_t mode = newFile == VLIBINewFile::kUmask ? 0666 : 0644;
    char szTemp[kPathBufSize];
    FdHolder fd(OpenTempBeside(szPath, mode, szTemp));
    if (fd.get() < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    UnlinkGuard temp(szTemp);
    FileHolder file(fdopen(fd.get(), "w"));
    if (!file.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    (void)fd.release();  // now owned by the stream

    VLIBIRewriteOut out(file.get());
    if (sink.OnEnd(out) != 0) return -1;
    if (newFile == VLIBINewFile::kMode0644RealIds) {
        // Explicit, so the umask cannot narrow the mode.
        int fdFile = fileno(file.get());
        if (fchown(fdFile, getuid(), getgid()) != 0 || fchmod(fdFile, 0644) != 0) {
            VLIBC_ERR_SET(VLIB_ERR_WRITE);
            return -1;
        }
    }
    if (FlushAndSync(file.get()) != 0 || CloseChecked(file) != 0) return -1;
    if (rename(szTemp, szPath) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_RENAME);
        return -1;
    }
    temp.release();
    return 0;
}

// blFollow: szPath is a link that may be read through (see LinkMayBeFollowed).
int RewriteExisting(const char *szPath, VLIBIRewriteSink &sink, VLIBINewFile newFile, bool blFollow)
{
    // Never through a link someone else planted, and never waiting for a
    // FIFO's writer: the file may sit in a world-writable directory where
    // anyone can plant either.
    FdHolder fdIn(
        open(szPath, O_RDONLY | (blFollow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fdIn.get() < 0) {
        // A link planted since the look at the path is replaced like one
        // found there.
        if (errno == ELOOP && !blFollow) return CreateNew(szPath, sink, newFile);
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    FileHolder in(fdopen(fdIn.get(), "r"));
    if (!in.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    (void)fdIn.release();
    // Owner and mode are taken from the file actually copied, not from an
    // earlier look at the path.
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_STAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    // A FIFO or device is no configuration file: reading it could block or
    // consume someone else's data, and renaming over it would hide it.
    if (!S_ISREG(st.st_mode)) {
        VLOG(LOG_ERR, "found %s at %s (owner %u): not rewritten", VLIBCFileKind(&st), szPath,
             (unsigned)st.st_uid);
        errno = EINVAL;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    // Regular files only from here on: reads may block as usual.
    (void)fcntl(fileno(in.get()), F_SETFL, 0);

    char szTemp[kPathBufSize];
    int cchTemp = snprintf(szTemp, sizeof szTemp, "%s.XXXXXX", szPath);
    // A template cut at the buffer's end is no longer "<path>.XXXXXX".
    if (cchTemp < 0 || (size_t)cchTemp >= sizeof szTemp) {
        errno = ENAMETOOLONG;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    FdHolder fd(mkostemp(szTemp, O_CLOEXEC));  // mode 0600 until complete
    if (fd.get() < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    UnlinkGuard temp(szTemp);
    FileHolder outFile(fdopen(fd.get(), "w"));
    if (!outFile.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    (void)fd.release();

    VLIBIRewriteOut out(outFile.get());
    LineReader reader(in.get());
    ssize_t cchLine;
    while ((cchLine = reader.Next()) >= 0) {
        if (sink.OnLine(reader.Line(), (size_t)cchLine, out) != 0) return -1;
    }
    if (reader.OutOfMemory()) {
        errno = ENOMEM;
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (reader.ReadError()) {
        errno = reader.ErrnoAtEnd();
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    if (sink.OnEnd(out) != 0) return -1;

    if (FlushAndSync(outFile.get()) != 0) return -1;
    // Owner before mode: a change of owner clears set-id bits.
    int fdOut = fileno(outFile.get());
    if (fchown(fdOut, st.st_uid, st.st_gid) != 0 || fchmod(fdOut, st.st_mode & 07777) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    if (CloseChecked(outFile) != 0) return -1;
    if (rename(szTemp, szPath) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_RENAME);
        return -1;
    }
    temp.release();
    return 0;
}

}  // namespace

int VLIBIRewriteOut::Write(const char *p, size_t cb)
{
    if (cb == 0) return 0;
    if (fwrite(p, 1, cb, fp_) != cb) {
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    blOpenLine_ = p[cb - 1] != '\n';
    return 0;
}

int VLIBIRewriteOut::WriteFormatted(const char *szFormat, const char *szKey, const char *szValue)
{
    int cch = snprintf(nullptr, 0, szFormat, szKey, szValue);
    if (cch < 0) {
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    if (!scratch_.Reserve((size_t)cch + 1)) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    (void)snprintf(scratch_.get(), (size_t)cch + 1, szFormat, szKey, szValue);
    return Write(scratch_.get(), (size_t)cch);
}

int VLIBIRewriteOut::EndOpenLine() { return blOpenLine_ ? Write("\n", 1) : 0; }

namespace {

// Whether the link at szPath (status stLink) may be read through: only where
// no one else can have put it. In a directory anyone may write (/tmp), only
// a link of the directory's owner or of ours is followed, as the kernel's
// protection of such directories would allow, were it on; elsewhere a link
// was made by whoever owns the directory, and is read as before.
bool LinkMayBeFollowed(const char *szPath, const struct stat &stLink)
{
    const char *pSlash = strrchr(szPath, '/');
    std::string dir = !pSlash ? "." : pSlash == szPath ? "/" : std::string(szPath, pSlash);
    struct stat stDir;
    if (stat(dir.c_str(), &stDir) != 0) return false;
    if (!(stDir.st_mode & S_IWOTH)) return true;
    return stLink.st_uid == stDir.st_uid || stLink.st_uid == geteuid();
}

}  // namespace

int VLIBIFileRewrite(const char *szPath, VLIBIRewriteSink &sink, VLIBINewFile newFile)
{
    // The path itself is looked at first: a link someone else may have
    // planted is replaced by the new file (the rename replaces the link,
    // never its target) and its target is not read, as a file missing would
    // be. A link of our own is read through and replaced, as always.
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return CreateNew(szPath, sink, newFile);
        VLIBC_ERR_SET(VLIB_ERR_STAT);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        if (LinkMayBeFollowed(szPath, st)) return RewriteExisting(szPath, sink, newFile, true);
        VLOG(LOG_WARNING,
             "found a symbolic link at %s (owner %u): replaced by a new file, not followed", szPath,
             (unsigned)st.st_uid);
        return CreateNew(szPath, sink, newFile);
    }
    if (S_ISDIR(st.st_mode)) {
        VLOG(LOG_ERR, "found a directory at %s (owner %u): not rewritten", szPath,
             (unsigned)st.st_uid);
        errno = EISDIR;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    return RewriteExisting(szPath, sink, newFile, false);
}

unsigned long long VLIBIUniqueNameSeed()
{
    unsigned long long seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed)
        seed = (unsigned long long)getpid() * 2654435761ULL ^ (unsigned long long)time(nullptr);
    return seed;
}

char VLIBIUniqueNameChar(unsigned long long *pSeed)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    *pSeed = *pSeed * 6364136223846793005ULL + 1442695040888963407ULL;
    return kChars[(*pSeed >> 33) % (sizeof kChars - 1)];
}
