// The unit tests' scratch directory: a private mkdtemp directory under /tmp,
// removed with everything in it when the test is done. Unit tests never use
// a fixed name under /tmp (two runs side by side would meet there); what
// needs the appliance's fixed paths is tested inside the simulated appliance.
#ifndef TESTS_UNIT_SUPPORT_SCRATCH_DIR_H
#define TESTS_UNIT_SUPPORT_SCRATCH_DIR_H

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace unittest {

class ScratchDir {
public:
    ScratchDir()
    {
        char szTemplate[] = "/tmp/unittest.XXXXXX";
        if (const char *szDir = mkdtemp(szTemplate)) path_ = szDir;
    }
    // Removes the tree without following a link out of it.
    ~ScratchDir()
    {
        if (path_.empty()) return;
        (void)nftw(
            path_.c_str(),
            [](const char *szPath, const struct stat *, int, struct FTW *) {
                return remove(szPath);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Whether the directory could be made; a test without one fails early.
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string Path(const std::string &name) const { return path_ + "/" + name; }

    // Writes content (any bytes) to name and returns its full path.
    std::string Write(const std::string &name, const std::string &content) const
    {
        std::string full = Path(name);
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
        return full;
    }
    std::string Read(const std::string &name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Entry names of a directory below the scratch directory (itself by
    // default), sorted, without "." and "..".
    std::vector<std::string> List(const std::string &dir = "") const
    {
        std::vector<std::string> names;
        DIR *pDir = opendir(dir.empty() ? path_.c_str() : Path(dir).c_str());
        if (!pDir) return names;
        while (struct dirent *pEntry = readdir(pDir)) {
            std::string name = pEntry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(pDir);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

}  // namespace unittest

#endif  // TESTS_UNIT_SUPPORT_SCRATCH_DIR_H
