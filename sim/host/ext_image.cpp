// The one reader of ext2/3/4 images: debugfs on the image file, as a boot
// loader reads a partition (no mount, no repair, no journal replay). Every
// request goes through one call and one test of what debugfs said, so that
// a failure to read is never taken for a file that is absent.
#include "host/ext_image.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "disk_record.h"
#include "host/host.h"

namespace applsim {
namespace detail {

namespace {

// The path as debugfs gets it: absolute, normalised, in double quotes.
std::string Normalised(const std::string &path)
{
    if (path.find('"') != std::string::npos)
        Fail("image paths with a double quote are not supported");
    std::string norm;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty() && part != ".") norm += "/" + part;
    return norm.empty() ? "/" : norm;
}

// debugfs ends 0 whatever happened and tells on its standard error: an image
// it could not open ("Filesystem not open"), a block or directory it could
// not read. True when it said only that `path` is not there; throws on
// anything else it said beyond its banner, so that a reader never takes a
// failure to read for a file that is absent.
bool SaysNotFound(const RunResult &r, const std::string &image, const std::string &path)
{
    std::istringstream err(r.err);
    std::string line;
    bool notFound = false;
    while (std::getline(err, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line.compare(0, 9, "debugfs 1") == 0) continue;
        if (line == path + ": File not found by ext2_lookup") {
            notFound = true;
            continue;
        }
        Fail("debugfs cannot read " + path + " of " + image + ": " + line);
    }
    return notFound;
}

// Runs one debugfs request on `path` (normalised) of the image; false when
// debugfs said `path` is not there.
bool Debugfs(const std::string &image, const std::string &request, const std::string &path,
             RunResult *r, const std::string &after = "")
{
    *r = RunHost({"/sbin/debugfs", "-R", request + " \"" + path + "\"" + after, image});
    if (r->exitStatus != 0) Fail("cannot read " + path + " of " + image + ": " + r->err);
    return !SaysNotFound(*r, image, path);
}

}  // namespace

bool ImageHas(const std::string &image, const std::string &path)
{
    RunResult r;
    return Debugfs(image, "stat", Normalised(path), &r) &&
           r.out.find("Inode:") != std::string::npos;
}

char ImageEntryType(const std::string &image, const std::string &path)
{
    RunResult r;
    const std::string norm = Normalised(path);
    if (!Debugfs(image, "stat", norm, &r)) return 0;
    size_t type = r.out.find("Type: ");
    if (type == std::string::npos)
        Fail("debugfs did not tell what " + norm + " of " + image + " is");
    std::string word = r.out.substr(type + 6, r.out.find_first_of(" \n", type + 6) - type - 6);
    return word == "directory" ? 'd' : word == "regular" ? 'f' : word == "symlink" ? 'l' : 'o';
}

void ImageDump(const std::string &image, const std::string &path, const std::string &outDir)
{
    RunResult r;
    const std::string norm = Normalised(path);
    if (outDir.find('"') != std::string::npos)
        Fail("host paths with a double quote are not supported");
    if (!Debugfs(image, "rdump", norm, &r, " \"" + outDir + "\""))
        Fail("cannot copy " + norm + " out of " + image + ": it is not there");
}

std::vector<std::string> ImageDir(const std::string &image, const std::string &dir)
{
    RunResult r;
    std::vector<std::string> names;
    if (!Debugfs(image, "ls -p", Normalised(dir), &r)) return names;
    // "ls -p" prints one "/inode/mode/uid/gid/name/size/" line per entry.
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '/')) f.push_back(part);
        // f[0] is empty (the line starts with '/'); the name is the sixth field.
        // Unused slots (inode 0, no name: lost+found keeps some) are no entries.
        if (f.size() < 6 || f[5] == "." || f[5] == ".." || f[1].empty() || f[1] == "0" ||
            f[5].empty())
            continue;
        names.push_back(f[5]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace detail

std::map<std::string, std::string> ImageFiles(const std::string &image, const std::string &dir)
{
    const std::string path = detail::Normalised(dir);
    char tmpl[] = "/tmp/applsim-image-XXXXXX";
    if (!::mkdtemp(tmpl)) detail::FailErrno("mkdtemp");
    const std::string out = tmpl;
    // rdump makes a directory named after the last component of `dir`
    // inside `out` ("/" dumps the root's entries straight into it).
    RunResult r;
    bool found = false;
    std::map<std::string, std::string> files;
    try {
        found = detail::Debugfs(image, "rdump", path, &r, " " + out);
        const std::string top = path == "/" ? out : out + path.substr(path.rfind('/'));
        detail::WalkTree(top, [&](const std::string &rel, const struct stat &st) {
            if (S_ISREG(st.st_mode)) files[rel.substr(1)] = detail::ReadHostFile(top + rel);
            return true;
        });
    } catch (...) {
        detail::RemoveHostTree(out);
        throw;
    }
    detail::RemoveHostTree(out);
    if (!found) return {};
    return files;
}

bool ImageFile(const std::string &image, const std::string &path, std::string *content)
{
    RunResult r;
    if (!detail::Debugfs(image, "cat", detail::Normalised(path), &r)) return false;
    *content = r.out;
    return true;
}

void ReplayJournal(const std::string &image)
{
    RunResult r = detail::RunHost({"/sbin/e2fsck", "-y", "-E", "journal_only", image});
    // 0: nothing to do, 1: the journal was replayed.
    if (r.exitStatus != 0 && r.exitStatus != 1)
        detail::Fail("replaying the journal of " + image + " failed (" +
                     std::to_string(r.exitStatus) + "): " + r.err + r.out);
}

}  // namespace applsim
