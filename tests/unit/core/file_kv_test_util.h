// Helpers for the key-value file tests; their files live in the unit tests'
// scratch directory (scratch_dir.h).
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

#include "scratch_dir.h"
#include "vlibc.h"

namespace kvtest {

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
