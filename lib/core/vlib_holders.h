// Small non-throwing owners of system handles: malloc'ed memory, a
// descriptor, a stdio stream, a directory stream, a mount-table stream, a
// string list, a libsodium guarded buffer. Each closes its handle on every return path without
// disturbing errno, so a caller can still report the failure that made it
// return; release() hands ownership over explicitly.
#ifndef VLIB_HOLDERS_H
#define VLIB_HOLDERS_H

#include <dirent.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "vlibc.h"

namespace vlib {

// A malloc'ed block of T (a strdup'ed text, a conversion buffer), freed on
// every return path; release() hands it over.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A growable malloc'ed scratch buffer (contents kept when it grows).
class MallocHolder {
public:
    MallocHolder() = default;
    ~MallocHolder() { free(p_); }
    MallocHolder(const MallocHolder &) = delete;
    MallocHolder &operator=(const MallocHolder &) = delete;
    char *get() const { return p_; }
    size_t size() const { return cb_; }
    // Makes room for at least cb bytes. False when out of memory (the old
    // block stays).
    [[nodiscard]] bool Reserve(size_t cb)
    {
        if (cb <= cb_) return true;
        char *p = static_cast<char *>(realloc(p_, cb));
        if (!p) return false;
        p_ = p;
        cb_ = cb;
        return true;
    }

private:
    char *p_ = nullptr;
    size_t cb_ = 0;
};

class FdHolder {
public:
    explicit FdHolder(int fd = -1) : fd_(fd) {}
    ~FdHolder()
    {
        if (fd_ >= 0) {
            int savedErrno = errno;
            (void)close(fd_);
            errno = savedErrno;
        }
    }
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class FileHolder {
public:
    explicit FileHolder(FILE *fp = nullptr) : fp_(fp) {}
    ~FileHolder()
    {
        if (fp_) {
            int savedErrno = errno;
            (void)fclose(fp_);
            errno = savedErrno;
        }
    }
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;
    FILE *get() const { return fp_; }
    FILE *release()
    {
        FILE *fp = fp_;
        fp_ = nullptr;
        return fp;
    }

private:
    FILE *fp_;
};

class DirHolder {
public:
    explicit DirHolder(DIR *dir = nullptr) : dir_(dir) {}
    ~DirHolder()
    {
        if (dir_) {
            int savedErrno = errno;
            (void)closedir(dir_);
            errno = savedErrno;
        }
    }
    DirHolder(const DirHolder &) = delete;
    DirHolder &operator=(const DirHolder &) = delete;
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// A mount-table stream from setmntent().
class MountTableHolder {
public:
    explicit MountTableHolder(FILE *fp = nullptr) : fp_(fp) {}
    ~MountTableHolder()
    {
        if (fp_) {
            int savedErrno = errno;
            (void)endmntent(fp_);
            errno = savedErrno;
        }
    }
    MountTableHolder(const MountTableHolder &) = delete;
    MountTableHolder &operator=(const MountTableHolder &) = delete;
    FILE *get() const { return fp_; }

private:
    FILE *fp_;
};

// A string list; ref() is what growing list operations take.
class SzListHolder {
public:
    explicit SzListHolder(VLIBSzList *pList = nullptr) : pList_(pList) {}
    ~SzListHolder() { VLIBCSzListFree(pList_); }
    SzListHolder(const SzListHolder &) = delete;
    SzListHolder &operator=(const SzListHolder &) = delete;
    VLIBSzList *get() const { return pList_; }
    VLIBSzList **ref() { return &pList_; }

private:
    VLIBSzList *pList_;
};

// A buffer from libsodium's guarded allocator (guard pages, locked in memory,
// wiped when freed). Only where <sodium.h> was included before this header:
// the core library itself does not link libsodium.
#ifdef sodium_H
class SodiumBufferHolder {
public:
    explicit SodiumBufferHolder(size_t cb) : p_(static_cast<unsigned char *>(sodium_malloc(cb))), cb_(p_ ? cb : 0) {}
    ~SodiumBufferHolder()
    {
        if (p_) {
            int savedErrno = errno;
            sodium_free(p_);  // wipes before it frees
            errno = savedErrno;
        }
    }
    SodiumBufferHolder(const SodiumBufferHolder &) = delete;
    SodiumBufferHolder &operator=(const SodiumBufferHolder &) = delete;
    unsigned char *get() const { return p_; }
    size_t size() const { return cb_; }

private:
    unsigned char *p_;
    size_t cb_;
};
#endif  // sodium_H

}  // namespace vlib

#endif  // VLIB_HOLDERS_H
