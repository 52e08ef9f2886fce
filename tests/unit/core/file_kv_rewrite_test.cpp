// Rewriting key-value files: what the new content is, that the replacement is
// atomic and keeps owner and mode, and that every failure leaves the original
// byte-identical with no temporary file behind.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_kv_test_util.h"
#include "vlibc.h"

namespace {

using kvtest::Exists;
using kvtest::ListDir;
using kvtest::ReadAll;
using unittest::ScratchDir;

// Sets the umask for the scope.
class UmaskScope {
public:
    // umask returns the mask it replaces, which is kept so the destructor can put it back.
    explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
    ~UmaskScope() { umask(old_); }

private:
    mode_t old_;
};

// Limits the size of files this process may write, for the scope; writes past
// it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t cb)
    {
        // SIGXFSZ is ignored before the limit is set, so no write in the scope can end the test
        // process; only the soft limit changes.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = cb;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    struct rlimit old_;
    sighandler_t oldHandler_;
};

// Marks a file immutable for the scope (root on a file system that supports
// it), so that renaming over it fails.
class Immutable {
public:
    // ok_ stays false when the flag could not be set, e.g. without root or on a file system
    // without it; the destructor then leaves the file alone.
    explicit Immutable(const std::string &path) : path_(path) { ok_ = Set(true); }
    ~Immutable()
    {
        if (ok_) (void)Set(false);
    }
    bool ok() const { return ok_; }

private:
    bool Set(bool on)
    {
        // Reads the current flags and changes only the immutable bit, so other attribute flags
        // survive; any failing step gives false.
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }
    std::string path_;
    bool ok_ = false;
};

struct stat StatOf(const std::string &path)
{
    // Zeroed first so a failed stat yields a zero result, while the EXPECT reports the failure.
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

std::string GetValue(const std::string &path, const char *key)
{
    // With no buffer the call returns the size the value needs including its NUL, e.g. 4 for
    // "new"; the second call fills that, and the NUL is dropped. 0 or less means the key was not
    // found and gives "<absent>".
    int cb = VLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, 0);
    if (cb <= 0) return "<absent>";
    std::string buf((size_t)cb, '\0');
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), key, &buf[0], cb, 0), cb);
    buf.resize((size_t)cb - 1);
    return buf;
}

// ---------------------------------------------------------------------------
// VLIBCFileSetKeyValue content
// ---------------------------------------------------------------------------

struct SetCase {
    const char *name;
    const char *before;  // null: the file does not exist
    size_t cbBefore;     // 0: strlen(before)
    const char *key;
    const char *value;
    const char *format;
    std::string after;
};

class SetKeyValueContent : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetKeyValueContent, RewritesAsExpected)
{
    const SetCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("f.conf");
    // cbBefore lets content carry NUL bytes, as in NulByteCarried, where strlen would stop after
    // "a".
    if (c.before)
        dir.Write("f.conf", std::string(c.before, c.cbBefore ? c.cbBefore : strlen(c.before)));

    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadAll(path), c.after);
    // The new value must also read back through the library's own reader.
    EXPECT_EQ(GetValue(path, c.key), c.value);
    // No temporary file may remain beside the target.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f.conf"}) << "temporary file left";
}

// Replacement keeps the text up to and including the first '=' byte for byte, so "  k = old"
// becomes "  k =new"; only the first line with the key stays, later ones are dropped even under
// another section header, and a last line without a line feed gets one.
const SetCase kSetCases[] = {
    {"MissingFileCreated", nullptr, 0, "k", "v", nullptr, "k=v\n"},
    {"EmptyFile", "", 0, "k", "v", nullptr, "k=v\n"},
    {"ReplacedInPlace", "a=1\nk=old\nb=2\n", 0, "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
    {"KeyTextKeptAsWritten", "  k = old\n", 0, "k", "new", nullptr, "  k =new\n"},
    {"QuotedKeyTextKept", "\"k\"=\"old\"\n", 0, "k", "new", nullptr, "\"k\"=new\n"},
    {"LeadingEqualsKept", "==k=old\n", 0, "k", "new", nullptr, "==k=new\n"},
    {"BareKeyLine", "k\nx=1\n", 0, "k", "v", nullptr, "k=v\nx=1\n"},
    {"BareKeyLineAtEofNoLf", "x=1\nk", 0, "k", "v", nullptr, "x=1\nk=v\n"},
    {"TripleKeyCollapses", "k=1\nx=2\nk=3\nk=4\n", 0, "k", "new", nullptr, "k=new\nx=2\n"},
    {"AppendAfterLf", "a=1\n", 0, "k", "v", nullptr, "a=1\nk=v\n"},
    {"AppendAfterLastLineWithoutLf", "a=1", 0, "k", "v", nullptr, "a=1\nk=v\n"},
    {"ReplaceLastLineWithoutLf", "a=1\nk=old", 0, "k", "new", nullptr, "a=1\nk=new\n"},
    {"CommentsNotMatched", "# k=1\n;k=2\n", 0, "k", "v", nullptr, "# k=1\n;k=2\nk=v\n"},
    {"SectionsFlat", "[s1]\nk=1\n[s2]\nk=2\n", 0, "k", "new", nullptr, "[s1]\nk=new\n[s2]\n"},
    {"QuotedFormat", "k=old\n", 0, "k", "a b", "%s=\"%s\"\n", "k=\"a b\"\n"},
    {"ValueStartingWithEquals", "k=1\n", 0, "k", "=x", nullptr, "k==x\n"},
    {"OtherLinesByteExact", "\n \t\nx=1\r\n#c\n", 0, "k", "v", nullptr, "\n \t\nx=1\r\n#c\nk=v\n"},
    {"NulByteCarried", "a\0b=1\nk=old\n", 12, "k", "new", nullptr,
     std::string("a\0b=1\nk=new\n", 12)},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetKeyValueContent, ::testing::ValuesIn(kSetCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SetKeyValue, VeryLongLinesCarriedWhole)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // 200000 bytes is far past the 1023-byte pieces the reading functions use, yet the line must
    // survive whole.
    std::string longLine = "big=" + std::string(200000, 'x') + "\n";
    std::string path = dir.Write("f", longLine + "k=1\n");
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    EXPECT_EQ(ReadAll(path), longLine + "k=2\n");
}

TEST(SetKeyValue, NewFileModeFollowsUmask)
{
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0666}};
    for (const auto &c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.Path("new");
        {
            UmaskScope mask(c.mask);
            ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
        }
        struct stat st = StatOf(path);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mask;
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

TEST(SetKeyValue, BadParameters)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("f");
    const char *args[][3] = {
        {nullptr, "k", "v"}, {path.c_str(), nullptr, "v"}, {path.c_str(), "k", nullptr}};
    for (auto &a : args) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(a[0], a[1], a[2], nullptr), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
    // A refused call must not create the file.
    EXPECT_FALSE(Exists(path));
}

// ---------------------------------------------------------------------------
// Behaviour shared by both writers (one rewrite routine behind them)
// ---------------------------------------------------------------------------

struct Writer {
    const char *name;
    // Both writers are wrapped to return 0 on success and -1 on failure, so one test body serves
    // them.
    std::function<int(const std::string &path, const char *key, const char *value)> set;
};

int SetViaSetKeyValue(const std::string &path, const char *key, const char *value)
{
    return VLIBCFileSetKeyValue(path.c_str(), key, value, nullptr) == 1 ? 0 : -1;
}

// A failed call must leave the caller's hash as it was, so that the caller
// can try again: -2 when it did not.
int SetViaSetKeys(const std::string &path, const char *key, const char *value)
{
    kvtest::Hash set;
    if (VLIBCSzHashSetValue(&set.p, key, value) < 0) return -1;
    // VLIBCFileSetKeys returns a count on success and a negative value on failure.
    if (VLIBCFileSetKeys(path.c_str(), set.p, nullptr, nullptr) >= 0) return 0;
    const char *szLeft = VLIBCSzHashGetValue(set.p, key);
    // After a failure the key must still be in the hash with its value; otherwise -2 fails the
    // callers' checks for -1 with a distinct value.
    return szLeft && strcmp(szLeft, value) == 0 ? -1 : -2;
}

class RewriteByWriter : public ::testing::TestWithParam<Writer> {};

// Every RewriteByWriter test runs once for each writer.
INSTANTIATE_TEST_SUITE_P(Writers, RewriteByWriter,
                         ::testing::Values(Writer{"SetKeyValue", SetViaSetKeyValue},
                                           Writer{"SetKeys", SetViaSetKeys}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(RewriteByWriter, ReplacesAtomically)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f.conf", "a=1\nk=old\n");
    ino_t inoBefore = StatOf(path).st_ino;
    // A reader that opened the file before the rewrite keeps the old content:
    // the file was replaced, not written in place.
    int fdReader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);

    ASSERT_EQ(GetParam().set(path, "k", "new"), 0);

    // A new inode shows that a new file was put in place of the old one.
    EXPECT_NE(StatOf(path).st_ino, inoBefore);
    EXPECT_EQ(ReadAll(path), "a=1\nk=new\n");
    char szOld[64] = {0};
    // 10 is the old content's length, "a=1\n" (4) plus "k=old\n" (6), still seen through the
    // descriptor opened before the rewrite.
    EXPECT_EQ(pread(fdReader, szOld, sizeof szOld - 1, 0), 10);
    EXPECT_STREQ(szOld, "a=1\nk=old\n");
    close(fdReader);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f.conf"});
}

TEST_P(RewriteByWriter, KeepsOwnerAndMode)
{
    // Only root can give the file other ids; otherwise it keeps the test's own owner, and the
    // modes are still checked.
    const bool blRoot = geteuid() == 0;
    // Set-id and sticky bits included; with a non-root owner a careless
    // chmod-before-chown would lose the set-id bits.
    const mode_t modes[] = {0600, 0644, 0640, 0444, 02750, 01755, 04711, 06755};
    for (mode_t mode : modes) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.Write("f", "k=old\n");
        if (blRoot) {
            ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        struct stat before = StatOf(path);

        ASSERT_EQ(GetParam().set(path, "k", "new"), 0) << std::oct << mode;

        struct stat after = StatOf(path);
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(after.st_uid, before.st_uid) << std::oct << mode;
        EXPECT_EQ(after.st_gid, before.st_gid) << std::oct << mode;
        EXPECT_EQ(ReadAll(path), "k=new\n");
    }
    // The skip comes after the loop, so all modes were checked first; it only marks the run as
    // incomplete.
    if (!blRoot) GTEST_SKIP() << "not running as root: owner change to another user not tested";
}

// A failure scenario: prepares the directory and returns the path to
// rewrite, or "" to skip; `code` is the error the rewrite must record.
struct FailureCase {
    const char *name;
    int code;
    // setup may push actions to run after the checks, such as clearing an immutable flag, and
    // returns "" when the case cannot be built here.
    std::function<std::string(ScratchDir &dir, std::vector<std::function<void()>> &cleanup)> setup;
    // Rewrite inside this scope (for limits that must be active during the call).
    bool blSizeLimit;
    const char *key = "k";  // what is set
    const char *value = "new";
};

std::string Plain(ScratchDir &dir)
{
    // The blank line is what an empty key would match.
    return dir.Write("f", "k=old\n\nx\n");
}

std::string LongPathFile(ScratchDir &dir)
{
    // A path that exists but leaves no room for the ".XXXXXX" suffix within
    // the 4096-byte temporary-name buffer.
    std::string path = dir.path();
    const std::string segment(200, 'd');
    // Adds 200-character directories while a whole segment plus 40 spare bytes still fits below
    // 4092 characters, so the loop ends with the path at 3850 characters or more.
    while (path.size() + 1 + segment.size() + 1 + 40 < 4092) {
        path += "/" + segment;
        if (mkdir(path.c_str(), 0700) != 0) return "";
    }
    // The file name fills the path to exactly 4092 characters; adding ".XXXXXX" gives 4099, past
    // the 4096-byte buffer, while the path itself still fits.
    path += "/" + std::string(4092 - path.size() - 1, 'f');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "";
    EXPECT_EQ(write(fd, "k=old\n", 6), 6);
    close(fd);
    return path;
}

// Each case fails at a different step: a directory or FIFO where the file should be, a path below
// a regular file, a copy cut off by the size limit, a temporary name that would be cut, an
// immutable target, and keys or values the reader could not return as written.
const FailureCase kFailureCases[] = {
    {"TargetIsDirectory", VLIB_ERR_OPEN,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) {
         std::string path = dir.Path("d");
         // The inner file gives the snapshot bytes to compare inside the directory.
         mkdir(path.c_str(), 0755);
         dir.Write("d/inner", "k=1\n");
         return path;
     },
     false},
    {"StatFails", VLIB_ERR_STAT,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) {
         dir.Write("plain", "k=1\n");
         // "plain" is a regular file, so stat on a path below it fails.
         return dir.Path("plain/below");
     },
     false},
    {"WriteFails", VLIB_ERR_WRITE,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) {
         // 20000 bytes of comment is far past the 4096-byte limit this case sets, so copying into
         // the new file must fail.
         return dir.Write("f", "k=old\n" + std::string(20000, '#') + "\n");
     },
     true},
    {"TempNameWouldBeCut", VLIB_ERR_OPEN,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return LongPathFile(dir); },
     false},
    {"RenameFails", VLIB_ERR_RENAME,
     [](ScratchDir &dir, std::vector<std::function<void()>> &cleanup) -> std::string {
         std::string path = dir.Write("f", "k=old\n");
         // Allocated because the flag must stay set after setup returns; the cleanup deletes it,
         // which clears the flag so the directory can be removed.
         auto *pImmutable = new Immutable(path);
         cleanup.push_back([pImmutable] { delete pImmutable; });
         return pImmutable->ok() ? path : "";
     },
     false},
    // Not a file to read and replace: opening it must neither block nor
    // take what a writer sends into the new file.
    {"TargetIsFifo", VLIB_ERR_OPEN,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) {
         std::string path = dir.Path("fifo");
         return mkfifo(path.c_str(), 0600) == 0 ? path : "";
     },
     false},
    // Keys the reader could never find again, and line feeds that would
    // inject a line of the caller's choosing.
    {"KeyEmptyWouldRewriteBlankLines", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false, ""},
    {"KeyWithEquals", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false,
     "k=x"},
    {"KeyWithLineFeed", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false,
     "a\nk"},
    {"KeyStartsComment", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false, "#k"},
    {"KeyStartsSemicolonComment", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false, ";k"},
    {"KeyChangedByTrim", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false, " k"},
    {"KeyChangedByQuotes", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false,
     "\"k\""},
    {"ValueWithLineFeed", VLIB_ERR_BAD_PARAMETER,
     [](ScratchDir &dir, std::vector<std::function<void()>> &) { return Plain(dir); }, false, "k",
     "v\nroot=1"},
};

// Everything under dir: names, sizes, modes and content of regular files.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    // Mode and inode are recorded for every entry, found with lstat so links are not followed; the
    // inode reveals a replacement even with identical bytes, and a leftover temporary file appears
    // as a new key.
    std::map<std::string, std::string> snap;
    std::function<void(const std::string &)> walk = [&](const std::string &d) {
        for (const std::string &name : ListDir(d)) {
            std::string full = d + "/" + name;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0) continue;
            std::string desc = std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino);
            if (S_ISREG(st.st_mode)) desc += ":" + ReadAll(full);
            snap[full] = desc;
            if (S_ISDIR(st.st_mode)) walk(full);
        }
    };
    walk(dir);
    return snap;
}

TEST_P(RewriteByWriter, FailureLeavesEverythingAsItWas)
{
    for (const FailureCase &c : kFailureCases) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::vector<std::function<void()>> cleanup;
        std::string path = c.setup(dir, cleanup);
        // cleanup runs even for skipped cases, so a half-built setup is undone.
        if (path.empty()) {
            std::printf("[ SKIPPED  ] %s: cannot be set up here\n", c.name);
            for (auto &f : cleanup) f();
            continue;
        }
        auto before = Snapshot(dir.path());
        VLIBCErrSet(0, "", 0);
        int rc;
        // The limit starts only after setup, since WriteFails writes its 20000-byte file first,
        // and ends before the second snapshot.
        if (c.blSizeLimit) {
            FileSizeLimit limit(4096);
            rc = GetParam().set(path, c.key, c.value);
        } else {
            rc = GetParam().set(path, c.key, c.value);
        }
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.name;
        EXPECT_EQ(Snapshot(dir.path()), before) << c.name << ": something was changed or left";
        for (auto &f : cleanup) f();
    }
}

// A link at the path in a directory anyone may write (as /tmp), planted by
// another user, is never read through: it is replaced by a new file as a
// missing file would be, and what it names, existing or not, stays as it
// was. A link of the directory's owner is read through as always.
TEST_P(RewriteByWriter, PlantedLinkIsReplacedNotFollowed)
{
    // lchown to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string canary = dir.Write("canary", "secret=1\nk=old\n");
    // Path("") names the directory itself; 01777 makes it world-writable with the sticky bit, like
    // /tmp.
    ASSERT_EQ(chmod(dir.Path("").c_str(), 01777), 0);
    const std::string planted = dir.Path("planted");
    const std::string dangling = dir.Path("dangling");
    const std::string own = dir.Path("own");
    ASSERT_EQ(symlink(canary.c_str(), planted.c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("created").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink(canary.c_str(), own.c_str()), 0);
    // planted and dangling are given to another uid, while own keeps the test's root ownership,
    // the same as the directory's.
    ASSERT_EQ(lchown(planted.c_str(), 1000, 1000), 0);
    ASSERT_EQ(lchown(dangling.c_str(), 1000, 1000), 0);

    ASSERT_EQ(GetParam().set(planted, "k", "new"), 0);
    ASSERT_EQ(GetParam().set(dangling, "k", "new"), 0);
    ASSERT_EQ(GetParam().set(own, "k", "new"), 0);

    // The planted link was not read through: the canary keeps its old value and its secret line
    // stays out of planted.
    EXPECT_EQ(ReadAll(canary), "secret=1\nk=old\n");
    // dangling names created, which must not come into being.
    EXPECT_FALSE(Exists(dir.Path("created")));
    // All three paths are regular files now; own was replaced as well, after its content was read
    // through the link.
    for (const std::string &path : {planted, dangling, own}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
    EXPECT_EQ(ReadAll(planted), "k=new\n");
    EXPECT_EQ(ReadAll(dangling), "k=new\n");
    EXPECT_EQ(ReadAll(own), "secret=1\nk=new\n");
}

// Creating a missing file that cannot be completed must not leave a partial
// file that later reads would take for real settings.
TEST_P(RewriteByWriter, FailedCreationLeavesNoFile)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("new.conf");
    // 20000 bytes is far past the 4096-byte limit, so writing the new file fails.
    std::string value(20000, 'v');
    int rc;
    {
        FileSizeLimit limit(4096);
        rc = GetParam().set(path, "k", value.c_str());
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_WRITE);
    // Neither the target nor a temporary file may remain.
    EXPECT_TRUE(ListDir(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// VLIBCFileSetKeys
// ---------------------------------------------------------------------------

struct SetKeysCase {
    const char *name;
    const char *before;  // null: the file does not exist
    std::vector<std::pair<const char *, const char *>> set;
    std::vector<const char *> del;
    const char *format;
    std::string after;
    // Expected return of VLIBCFileSetKeys.
    int count;
};

class SetKeysContent : public ::testing::TestWithParam<SetKeysCase> {};

TEST_P(SetKeysContent, RewritesAsExpected)
{
    const SetKeysCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("f.conf");
    if (c.before) dir.Write("f.conf", c.before);
    kvtest::Hash set, del;
    for (auto &kv : c.set) ASSERT_GE(VLIBCSzHashSetValue(&set.p, kv.first, kv.second), 0);
    for (auto *k : c.del) ASSERT_GE(VLIBCSzHashSetValue(&del.p, k, "1"), 0);

    EXPECT_EQ(VLIBCFileSetKeys(path.c_str(), set.p, del.p, c.format), c.count);
    EXPECT_EQ(ReadAll(path), c.after);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f.conf"});
}

// The count is the number of lines replaced, dropped or appended: SetAndDelete changes b and drops
// c for 2, and DuplicatesOfSetKeyDropped replaces one b and drops two for 3. Unlike
// VLIBCFileSetKeyValue, matched lines are written anew from the format, so "  b = 2" becomes
// "b=20".
const SetKeysCase kSetKeysCases[] = {
    {"SetAndDelete", "a=1\nb=2\nc=3\n", {{"b", "20"}}, {"c"}, nullptr, "a=1\nb=20\n", 2},
    {"AppendAfterLastLineWithoutLf", "a=1", {{"z", "9"}}, {}, nullptr, "a=1\nz=9\n", 1},
    {"KeyNormalised",
     "  b = 2\n\"c\"=3\n",
     {{"b", "20"}, {"c", "30"}},
     {},
     nullptr,
     "b=20\nc=30\n",
     2},
    {"CommentsAndBlankLinesKept",
     "# b=1\n\n;c\nb=2\n  \n",
     {{"b", "20"}},
     {},
     nullptr,
     "# b=1\n\n;c\nb=20\n  \n",
     1},
    {"DuplicatesOfSetKeyDropped",
     "b=1\nx=0\nb=2\nb=3\n",
     {{"b", "9"}},
     {},
     nullptr,
     "b=9\nx=0\n",
     3},
    {"EveryDefinitionOfDeletedKeyDropped", "c=1\nx=0\nc=2\n", {}, {"c"}, nullptr, "x=0\n", 2},
    {"QuotedFormat",
     "b=1\n",
     {{"b", "a b"}, {"n", "x"}},
     {},
     "%s=\"%s\"\n",
     "b=\"a b\"\nn=\"x\"\n",
     2},
    {"NothingToDo", "a=1\n", {}, {"zz"}, nullptr, "a=1\n", 0},
    {"MissingFileCreated", nullptr, {{"k", "v"}}, {}, nullptr, "k=v\n", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetKeysContent, ::testing::ValuesIn(kSetKeysCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SetKeys, RemovesHandledKeysFromTheHashes)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", "a=1\nb=2\n");
    kvtest::Hash set, del;
    ASSERT_GE(VLIBCSzHashSetValue(&set.p, "a", "10"), 0);
    ASSERT_GE(VLIBCSzHashSetValue(&set.p, "new", "5"), 0);
    ASSERT_GE(VLIBCSzHashSetValue(&del.p, "b", "1"), 0);
    ASSERT_GE(VLIBCSzHashSetValue(&del.p, "absent", "1"), 0);

    // 3 counts a replaced, new appended and b deleted; absent was not in the file.
    EXPECT_EQ(VLIBCFileSetKeys(path.c_str(), set.p, del.p, nullptr), 3);
    EXPECT_EQ(ReadAll(path), "a=10\nnew=5\n");
    // Keys that replaced or deleted a line leave the hashes, while the appended key and the
    // deleted key that was never found stay.
    EXPECT_EQ(VLIBCSzHashGetValue(set.p, "a"), nullptr);   // replaced in place
    EXPECT_STREQ(VLIBCSzHashGetValue(set.p, "new"), "5");  // appended
    EXPECT_EQ(VLIBCSzHashGetValue(del.p, "b"), nullptr);
    EXPECT_STREQ(VLIBCSzHashGetValue(del.p, "absent"), "1");
}

TEST(SetKeys, NewFileIsMode0644ForTheRealIds)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("new");
    kvtest::Hash set;
    ASSERT_GE(VLIBCSzHashSetValue(&set.p, "k", "v"), 0);
    {
        UmaskScope mask(077);
        ASSERT_EQ(VLIBCFileSetKeys(path.c_str(), set.p, nullptr, nullptr), 1);
    }
    struct stat st = StatOf(path);
    // 0644 despite the umask of 077, owned by the real user and group rather than the effective
    // ones.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
}

TEST(SetKeys, BadParameters)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("f");
    kvtest::Hash set;
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileSetKeys(nullptr, set.p, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    // A null set hash is refused even with no deletions, and no file is created.
    EXPECT_EQ(VLIBCFileSetKeys(path.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    EXPECT_FALSE(Exists(path));
}

}  // namespace
