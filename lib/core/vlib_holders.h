// Small non-throwing owners of system handles: a descriptor, a stdio stream,
// a directory stream. Each closes its handle on every return path without
// disturbing errno, so a caller can still report the failure that made it
// return; release() hands ownership over explicitly.
#ifndef VLIB_HOLDERS_H
#define VLIB_HOLDERS_H

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace vlib {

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

}  // namespace vlib

#endif  // VLIB_HOLDERS_H
