// Scratch directory for the appliance library's unit tests: a private
// mkdtemp directory, removed with everything in it afterwards.
#ifndef TESTS_UNIT_SDK_SDK_TEST_UTIL_H
#define TESTS_UNIT_SDK_SDK_TEST_UTIL_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sdktest {

// mkdtemp creates the directory with mode 0700 under /tmp. If it fails, path_ stays empty, ok()
// returns false and the destructor removes nothing, so each test asserts ok() first.
class ScratchDir {
public:
    ScratchDir()
    {
        char szTemplate[] = "/tmp/sdktest.XXXXXX";
        // mkdtemp replaces the X characters of the array in place and returns it, so the name is
        // copied into path_ before the array goes out of scope.
        if (const char *szDir = mkdtemp(szTemplate)) path_ = szDir;
    }
    ~ScratchDir()
    {
        // Past this check, FTW_DEPTH visits entries before their directory, so remove finds each
        // directory already empty. FTW_PHYS removes symbolic links themselves rather than
        // following them.
        if (path_.empty()) return;
        (void)nftw(
            path_.c_str(),
            [](const char *szPath, const struct stat *, int, struct FTW *) { return remove(szPath); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    // Copying is deleted so two objects never remove the same tree.
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !path_.empty(); }
    // Path("") ends in a slash, which a caller must strip to name the directory itself.
    std::string Path(const std::string &name) const { return path_ + "/" + name; }
    std::string Write(const std::string &name, const std::string &content) const
    {
        std::string full = Path(name);
        // The temporary stream truncates and writes in one statement. If the file cannot be
        // opened, nothing is written and the path is still returned.
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
        return full;
    }
    std::string Read(const std::string &name) const
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(Path(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Entry names of a directory below the scratch directory, sorted.
    std::vector<std::string> List(const std::string &dir = "") const
    {
        std::vector<std::string> names;
        // An empty name lists the scratch directory itself. A directory that cannot be opened
        // gives an empty list, the same as an empty directory.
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

}  // namespace sdktest

#endif  // TESTS_UNIT_SDK_SDK_TEST_UTIL_H
