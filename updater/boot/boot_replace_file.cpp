// Replacing one file on the boot or the factory partition so that, whenever
// the copy stops (a failed copy, a killed run, a power cut), the file holds
// either its old bytes or its new ones: the copy is written under a
// temporary name beside it, flushed, and renamed over the old file, and the
// rename is flushed before the next file is written. Copying straight over
// the file would truncate a working kernel (or the boot loader's
// configuration) first.
//
// The temporary gets its name on the disk before it gets any bytes: a cut
// after the copy was flushed but before its directory was would otherwise
// leave a whole copy that no name points to, which the partition check can
// only move into lost+found, where it keeps its room. A named leftover is
// removed by the next run (UPDTBootRemoveLeftoverCopy).
//
// A partition without room for the old and the new file side by side (the
// copy beside failed for want of room) still gets the file, written over the
// old one as before: the backup folder holds the old set, and refusing would
// stop every update (and every rollback) of such a partition. The new file
// keeps the old one's mode, as a copy over it would.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "common/shell.h"
#include "vexasdk.h"

namespace {

// How the copy program says it ran out of room, in the C locale it is given.
const char *const kNoRoomTexts[] = {"No space left on device", "Disk quota exceeded"};
// How much of the copy program's messages goes into its failure line.
constexpr size_t kMaxMessages = 1024;

struct CopyResult {
    int rc = -1;             // 0, the copy's positive exit code, or -1
    bool blNoRoom = false;   // it failed for want of room (blocks, inodes or quota)
    std::string cmd;         // the command that ran
};

// The copy program's language for as long as this lives: the C locale, so
// that its messages can be read, whatever the update service's environment
// says (LANGUAGE would pick a translation even under LC_ALL=C.UTF-8). The
// tool is single-threaded; the environment is put back afterwards.
class CLocaleForChildren {
public:
    CLocaleForChildren()
    {
        Save("LC_ALL", &lcAll_, &blLcAll_);
        Save("LANGUAGE", &language_, &blLanguage_);
        (void)setenv("LC_ALL", "C", 1);
        (void)unsetenv("LANGUAGE");
    }
    ~CLocaleForChildren()
    {
        const int savedErrno = errno;
        Restore("LC_ALL", lcAll_, blLcAll_);
        Restore("LANGUAGE", language_, blLanguage_);
        errno = savedErrno;
    }
    CLocaleForChildren(const CLocaleForChildren &) = delete;
    CLocaleForChildren &operator=(const CLocaleForChildren &) = delete;

private:
    static void Save(const char *szName, std::string *pValue, bool *pbSet)
    {
        const char *sz = getenv(szName);
        *pbSet = sz != nullptr;
        if (sz) *pValue = sz;
    }
    static void Restore(const char *szName, const std::string &value, bool blSet)
    {
        if (blSet)
            (void)setenv(szName, value.c_str(), 1);
        else
            (void)unsetenv(szName);
    }
    std::string lcAll_, language_;
    bool blLcAll_ = false, blLanguage_ = false;
};

// The program's messages on one line, cut at kMaxMessages.
std::string OneLine(const std::string &out)
{
    std::string line;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) line += (line.empty() ? "" : "; ") + out.substr(start, end - start);
        start = end + 1;
    }
    if (line.size() > kMaxMessages) line.resize(kMaxMessages);
    return line;
}

// "/bin/cp <options> <source> <dest>", run without a shell and in the C
// locale, its messages read back: only the copy's own error can tell a copy
// that ran out of room from one that failed otherwise, as free blocks alone
// cannot (a new file also needs indirect blocks). The messages go into the
// copy's failure line.
CopyResult Copy(const char *szOptions, const char *szSource, const std::string &dest)
{
    CopyResult r;
    char szCmd[4096] = "";
    if (!UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp %s %s %s", szOptions,
                           UPDTShellQuote(szSource).c_str(),
                           UPDTShellQuote(dest.c_str()).c_str())) {
        VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", szCmd, -1);
        return r;
    }
    r.cmd = szCmd;

    std::string out;
    {
        CLocaleForChildren cLocale;
        char *argv[] = {const_cast<char *>("/bin/cp"), const_cast<char *>(szOptions),
                        const_cast<char *>(szSource), const_cast<char *>(dest.c_str()), nullptr};
        FILE *fp = VLIBCPopenv("/bin/cp", "rBe", argv);
        if (fp) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
            const int status = VLIBCPclose(fp);
            if (status != -1 && WIFEXITED(status))
                r.rc = WEXITSTATUS(status);
            else if (status != -1 && WIFSIGNALED(status))
                r.rc = 128 + WTERMSIG(status);
        }
    }
    if (r.rc != 0) {
        for (const char *szText : kNoRoomTexts)
            r.blNoRoom = r.blNoRoom || out.find(szText) != std::string::npos;
        const std::string messages = OneLine(out);
        if (messages.empty())
            VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", szCmd, r.rc);
        else
            VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%s]", szCmd, r.rc, messages.c_str());
    }
    return r;
}

// Flushes a file or a directory. 0, or the errno of the failure.
int Flush(const std::string &path, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    (void)close(fd);
    return err;
}

// The directory part of a path below the mount point ("" for none) and
// the temporary name beside the file.
std::string DirOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// ".<base><suffix>" beside the file, below the mount point.
std::string BesideFor(const std::string &name, const char *szSuffix)
{
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    return std::string(VEXA_BOOT_MOUNT_POINT) + "/" + dir + "." + base + szSuffix;
}

// The copy written beside the file before it is renamed over it.
std::string TempFor(const std::string &name) { return BesideFor(name, ".new"); }

// A second name the old file keeps until the rename is on the disk.
std::string KeptFor(const std::string &name) { return BesideFor(name, ".old"); }

// A name below the mount point: relative, without "." or ".." parts, not
// ending in "/".
bool ValidName(const char *szName)
{
    if (!szName || !*szName || szName[0] == '/') return false;
    const std::string name = szName;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The temporary made new and empty, and its name flushed to the disk with
// it: from here on a cut leaves a named temporary, never a nameless copy.
// 0, or the errno of the failure.
int CreateNamedTemp(const std::string &temp, const char *szSource)
{
    (void)unlink(temp.c_str());
    // A new file takes the source's permissions, as a copy would give it.
    struct stat st;
    const mode_t mode = stat(szSource, &st) == 0 ? (st.st_mode & 0777) : 0644;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    (void)close(fd);
    if (err == 0) err = Flush(DirOf(temp), O_DIRECTORY);
    if (err != 0) (void)unlink(temp.c_str());
    return err;
}

bool NoRoom(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

}  // namespace

void UPDTBootRemoveLeftoverCopy(const char *szName)
{
    if (!ValidName(szName)) return;
    for (const std::string &leftover : {TempFor(szName), KeptFor(szName)})
        if (unlink(leftover.c_str()) == 0) VLOG(LOG_ERR, "removed a leftover %s", leftover.c_str());
}

int UPDTBootReplaceFile(const char *szSource, const char *szName, std::string *pCopyCmd,
                        bool blKeepSource)
{
    if (pCopyCmd) pCopyCmd->clear();
    if (!szSource || !*szSource || !ValidName(szName)) return -1;
    const char *szOptions = blKeepSource ? "-af" : "-f";

    const std::string target = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + szName;
    const std::string temp = TempFor(szName);
    CopyResult copy;
    int err = CreateNamedTemp(temp, szSource);
    if (err == 0) {
        copy = Copy(szOptions, szSource, temp);
        if (pCopyCmd) *pCopyCmd = copy.cmd;
    } else {
        VLOG(LOG_ERR, "failed to create %s, errno = %d, %s", temp.c_str(), err, strerror(err));
        copy.blNoRoom = NoRoom(err);
    }
    if (copy.rc != 0) {
        (void)unlink(temp.c_str());
        if (copy.blNoRoom) {
            VLOG(LOG_ERR, "no room for a second copy of %s on %s; writing it in place", szName,
                 VEXA_BOOT_MOUNT_POINT);
            copy = Copy(szOptions, szSource, target);
            if (pCopyCmd) *pCopyCmd = copy.cmd;
            // Written in place, a write the disk refuses shows only at the
            // flush (the unmount does not say): unflushed, an update could
            // report success over a torn file.
            if (copy.rc == 0) {
                err = Flush(target, 0);
                if (err != 0) {
                    VLOG(LOG_ERR, "failed to flush %s, errno = %d, %s", target.c_str(), err,
                         strerror(err));
                    return -1;
                }
            }
        }
        return copy.rc > 0 ? copy.rc : (copy.rc == 0 ? 0 : -1);
    }

    // A copy over the old file would have kept its mode; other programs
    // read these files. A copy that keeps the source's attributes has them.
    struct stat st;
    if (!blKeepSource && stat(target.c_str(), &st) == 0 &&
        chmod(temp.c_str(), st.st_mode & 07777) != 0) {
        err = errno;
        VLOG(LOG_ERR, "failed to keep the mode of %s, errno = %d, %s", target.c_str(), err, strerror(err));
        (void)unlink(temp.c_str());
        return -1;
    }

    // The new bytes must be on the partition before the name points at them.
    err = Flush(temp, 0);
    if (err != 0) {
        VLOG(LOG_ERR, "failed to flush %s, errno = %d, %s", temp.c_str(), err, strerror(err));
        (void)unlink(temp.c_str());
        return -1;
    }

    // The old file keeps a second name until the new name is on the disk.
    // Renamed over without one, its last name goes and it is freed at once,
    // and a disk that keeps its writes out of order may keep the freeing of
    // its inode and blocks but lose the directory's change: the old name
    // would then point at an emptied inode, neither file.
    const std::string kept = KeptFor(szName);
    (void)unlink(kept.c_str());
    bool blKept = link(target.c_str(), kept.c_str()) == 0;
    if (!blKept && errno != ENOENT) {
        err = errno;
        VLOG(LOG_ERR, "failed to link %s to %s, errno = %d, %s", target.c_str(), kept.c_str(), err,
             strerror(err));
        (void)unlink(temp.c_str());
        return -1;
    }

    if (rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        VLOG(LOG_ERR, "failed to rename %s to %s, errno = %d, %s", temp.c_str(), target.c_str(),
             err, strerror(err));
        (void)unlink(temp.c_str());
        if (blKept) (void)unlink(kept.c_str());
        return -1;
    }

    // The new name must be on the partition before anything else is written
    // there: the old file's blocks are free from the rename on, and a later
    // file given them would show through the old name after a power cut.
    const std::string dir = DirOf(target);
    err = Flush(dir, O_DIRECTORY);
    if (err != 0) {
        VLOG(LOG_ERR, "failed to flush %s, errno = %d, %s", dir.c_str(), err, strerror(err));
        return -1;
    }
    // Only now may the old file go; a cut before this flush leaves its
    // second name, which the next install removes.
    if (blKept) {
        if (unlink(kept.c_str()) != 0) {
            err = errno;
            VLOG(LOG_ERR, "failed to remove %s, errno = %d, %s", kept.c_str(), err, strerror(err));
            return -1;
        }
        err = Flush(dir, O_DIRECTORY);
        if (err != 0) {
            VLOG(LOG_ERR, "failed to flush %s, errno = %d, %s", dir.c_str(), err, strerror(err));
            return -1;
        }
    }
    return 0;
}
