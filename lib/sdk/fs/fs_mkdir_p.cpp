// Creating a directory path component by component ("mkdir -p"), with an
// exact mode, an owner for what gets created, and optionally replacing
// files that stand where a directory must be.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "vexasdk.h"

namespace {

// Restores the process umask when the call returns.
class UmaskGuard {
public:
    explicit UmaskGuard(bool blClear) : blActive_(blClear)
    {
        if (blActive_) old_ = umask(0);
    }
    ~UmaskGuard()
    {
        if (blActive_) (void)umask(old_);
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

private:
    bool blActive_;
    mode_t old_ = 0;
};

bool IsDirectory(const char *szPath)
{
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes sure szPrefix is a directory. 0, or -1 with the error state and errno
// set.
int MakeOne(const char *szPrefix, bool blLast, bool blReplace, mode_t createMode, bool blChown,
            uid_t ownerUid, gid_t ownerGid)
{
    struct stat st;
    if (stat(szPrefix, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        if (!blReplace) {
            if (blLast) {
                VLIBC_ERR_SET(VLIB_ERR_EXISTS);
                errno = EEXIST;
            } else {
                VLIBC_ERR_SET(VLIB_ERR_NOT_DIR);
                errno = ENOTDIR;
            }
            return -1;
        }
        if (unlink(szPrefix) != 0) {
            int err = errno;
            VLIBC_ERR_SET(VLIB_ERR_MKDIR);
            errno = err;
            return -1;
        }
    }
    if (mkdir(szPrefix, createMode) != 0) {
        int err = errno;
        // Someone else made it meanwhile: that is as good.
        if (err == EEXIST && IsDirectory(szPrefix)) return 0;
        VLIBC_ERR_SET(VLIB_ERR_MKDIR);
        errno = err;
        return -1;
    }
    if (blChown) (void)chown(szPrefix, ownerUid, ownerGid);
    return 0;
}

}  // namespace

int VEXAFSMkdirP(const char *szPath, const char **ppszFailPos, int blReplace, uid_t uid, gid_t gid,
                 int mode)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*szPath == '\0') {
        VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // The walk cuts this copy at each component's end; positions map back
    // to the caller's text one to one.
    std::unique_ptr<char, decltype(&free)> copy(strdup(szPath), &free);
    if (!copy) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    char *szCopy = copy.get();

    const bool blExactMode = mode != -1;
    const mode_t createMode = blExactMode ? (mode_t)mode : 0777;
    const bool blChown = !(uid == (uid_t)-1 && gid == (gid_t)-1);
    const uid_t ownerUid = uid == (uid_t)-1 ? geteuid() : uid;
    const gid_t ownerGid = gid == (gid_t)-1 ? getegid() : gid;
    UmaskGuard umaskGuard(blExactMode);

    const size_t cchPath = strlen(szCopy);
    size_t pos = 0;
    while (pos < cchPath) {
        // Skip the separators before the next component; a leading "/" stays
        // part of every prefix.
        while (pos < cchPath && szCopy[pos] == '/') ++pos;
        if (pos >= cchPath) break;  // a trailing "/" ends the walk
        size_t end = pos;
        while (end < cchPath && szCopy[end] != '/') ++end;
        const bool blLast = szPath[end + strspn(szPath + end, "/")] == '\0';
        // The prefix up to this component's end; restored below.
        const char chSaved = szCopy[end];
        szCopy[end] = '\0';
        const char *szPrefix = szCopy;
        int rc = MakeOne(szPrefix, blLast, blReplace != 0, createMode, blChown, ownerUid, ownerGid);
        szCopy[end] = chSaved;
        if (rc != 0) {
            if (ppszFailPos) *ppszFailPos = szPath + end;
            return -1;
        }
        pos = end;
    }

    if (ppszFailPos) *ppszFailPos = szPath + cchPath;
    return 0;
}

