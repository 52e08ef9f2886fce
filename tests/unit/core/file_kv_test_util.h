// Scratch-directory helpers for the key-value file tests. Everything lives in
// a private mkdtemp directory that is removed afterwards.
#ifndef TESTS_UNIT_CORE_FILE_KV_TEST_UTIL_H
#define TESTS_UNIT_CORE_FILE_KV_TEST_UTIL_H

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlibc.h"

namespace kvtest {

class TempDir {
 public:
    TempDir()
    {
        char szTemplate[] = "/tmp/kvtest.XXXXXX";
        const char *szDir = mkdtemp(szTemplate);
        if (szDir) path_ = szDir;
    }
    ~TempDir()
    {
        if (path_.empty()) return;
        (void)nftw(
            path_.c_str(),
            [](const char *szPath, const struct stat *, int, struct FTW *) { return remove(szPath); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string Path(const std::string &name) const { return path_ + "/" + name; }

    // Writes content (any bytes) to name and returns the full path.
    std::string Write(const std::string &name, const std::string &content) const
    {
        std::string full = Path(name);
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
        return full;
    }

 private:
    std::string path_;
};

inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Entry names of a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> ListItems(const VLIBSzList *pList)
{
    std::vector<std::string> items;
    for (int i = 0; i < pList->nItem; ++i) items.push_back(VLIBCSzListGet(pList, i));
    return items;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Owning holders for the library's containers; functions that may grow them
// take &p.
struct List {
    VLIBSzList *p = VLIBCSzListAlloc(512);
    List() = default;
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { VLIBCSzListFree(p); }
};
struct Hash {
    VLIBSzHash *p = VLIBCSzHashAlloc(512);
    Hash() = default;
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    ~Hash() { VLIBCSzHashFree(p); }
};

}  // namespace kvtest

#endif  // TESTS_UNIT_CORE_FILE_KV_TEST_UTIL_H
