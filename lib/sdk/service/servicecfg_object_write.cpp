// Writing a service configuration file. Readers must only ever see the old
// or the new complete file: the JSON goes to a temporary file beside the
// target, is synced and then renamed over it, so that the new name never
// points at bytes that are still only in memory (these files live on the root
// file system, which the power-cut proof of the update does not record: that
// ordering is kept by design, not shown by a test). A failed write must not
// leave temporary files in the layer directories.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "service_internal.h"
#include "vlib_holders.h"

namespace {

// Removes the temporary file unless the rename took it.
class TempFileGuard {
public:
    explicit TempFileGuard(const char *szPath) : szPath_(szPath) {}
    ~TempFileGuard()
    {
        if (szPath_) {
            int savedErrno = errno;
            (void)unlink(szPath_);
            errno = savedErrno;
        }
    }
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    void keep() { szPath_ = nullptr; }

private:
    const char *szPath_;
};

// Writes all of pData. false on failure.
bool WriteAll(int fd, const char *pData, size_t cb)
{
    while (cb > 0) {
        ssize_t cbDone = VLIBCProcWrite(fd, pData, cb);
        if (cbDone <= 0) return false;
        pData += cbDone;
        cb -= (size_t)cbDone;
    }
    return true;
}

}  // namespace

int VEXAServiceCfgObjectWrite(const char *szPath, json_object *pObj)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szPath);
    VEXA_SERVICE_ARG_CHECK(NULL != pObj);

    const char *pSlash = strrchr(szPath, '/');
    if (!pSlash) {
        VLOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string dir(szPath, (size_t)(pSlash - szPath));
    if (dir.empty()) dir = "/";
    errno = 0;
    if (VEXAFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        VLOG(LOG_ERR, "VEXAFSMkdirP(%s) failed. " VLIB_ERR_FMT " (%m)", dir.c_str(),
             VLIB_ERR_ARGS);
        return -1;
    }

    std::string tempPath = std::string(szPath) + ".XXXXXX";
    vlib::FdHolder fd(mkostemp(&tempPath[0], O_CLOEXEC));
    if (fd.get() < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    TempFileGuard guard(tempPath.c_str());

    const char *szJson = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (!szJson || !WriteAll(fd.get(), szJson, strlen(szJson)) || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    if (rename(tempPath.c_str(), szPath) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_RENAME);
        return -1;
    }
    guard.keep();

    if (chmod(szPath, 0644) != 0) {
        VLOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    return 0;
}
