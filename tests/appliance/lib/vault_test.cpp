// The key vault on the simulated appliance's real boot partition: vaults are
// made here with keys derived independently from the appliance's serial and
// MAC addresses and this machine's processor and "/proc/cpuinfo" (the
// appliance sees the same processor), then read, rewrapped and rewritten by
// the library and by the tool's -k pre run. Messages are checked as whole
// lines at their priority: the vault's lines carry no file-and-line prefix.
#include <cpuid.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "syscall_fault.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

// The appliance's default serial, without the line end of its kernel value.
const std::string kSerial = [] {
    // The serial is looked up under the key "vexa_serial". The substr keeps everything before the
    // first '\n', and keeps the whole value when there is no '\n' (find returns npos). The keys
    // and the nonce hash exactly these bytes, so a left-over line end would make every seal built
    // here differ from what the library writes.
    std::string serial = applsim::DefaultKernelValues().at("vexa_serial");
    return serial.substr(0, serial.find('\n'));
}();
// The length argument is required because the text holds zero bytes, and the pointer-only
// constructor would stop at the first of them. Both keys hash these 12 bytes as their MAC part, so
// they must equal what the library reads from the appliance's address list.
const std::string kMacBytes("\x00\x11\x32\x9a\x4b\x01\x00\x11\x32\x9a\x4b\x02", 12);

const char *const kLibraryCopies[] = {
    "/var/packages/BoxRunner/target/lib/libvexapki.so",
    "/var/packages/BoxRunner/target/lib/libvexapki.so.6",
    "/var/packages/GuestHost/target/lib/libvexapki.so",
    "/var/packages/GuestHost/target/lib/libvexapki.so.6",
    "/var/packages/PostHaven-Server/target/lib/libvexapki.so",
    "/var/packages/PostHaven-Server/target/lib/libvexapki.so.6",
    "/var/packages/SwiftLane/target/lib/libvexapki.so",
    "/var/packages/SwiftLane/target/lib/libvexapki.so.6",
};

// ---- the vault made here, independently of the library ----

std::string Hash(const std::string &data, size_t cbOut)
{
    // The output string is sized before the call so crypto_generichash can write straight into it.
    // It is an unkeyed hash; the sizes used here are 16, 24 and 32, all inside generichash's 16 to
    // 64 byte range.
    std::string out(cbOut, '\0');
    crypto_generichash(reinterpret_cast<unsigned char *>(&out[0]), cbOut,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr,
                       0);
    return out;
}

std::string ProcessorIdentity()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1 puts the processor signature in eax; its four bytes are copied in host byte order as
    // the first part of the identity.
    __cpuid(1, eax, ebx, ecx, edx);
    std::string id(reinterpret_cast<const char *>(&eax), 4);
    // The brand-string leaves are read only when the highest extended leaf reaches 0x80000004.
    // Without them the identity is just the four signature bytes.
    unsigned maxExt = __get_cpuid_max(0x80000000u, nullptr);
    if (maxExt >= 0x80000004u) {
        unsigned regs[12];
        // The three leaves fill 48 bytes in eax, ebx, ecx, edx order, which is the order the brand
        // string is laid out in.
        for (unsigned i = 0; i < 3; ++i)
            __cpuid(0x80000002u + i, regs[4 * i], regs[4 * i + 1], regs[4 * i + 2],
                    regs[4 * i + 3]);
        std::string brand(reinterpret_cast<const char *>(regs), sizeof(regs));
        // Cutting at the first NUL keeps the padding out of the hash. A brand string with no NUL
        // is kept whole, because find returns npos.
        id += brand.substr(0, brand.find('\0'));
    }
    return id;
}

std::string CpuinfoWithoutClock()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, kept;
    while (std::getline(in, line)) {
        // The patterns include the exact tab run and the colon, so only those two fields' lines
        // are dropped. The "cpu MHz" value can change from one read to the next, which would
        // change the legacy key.
        if (line.find("cpu MHz\t\t:") != std::string::npos ||
            line.find("bogomips\t:") != std::string::npos)
            continue;
        // getline strips the line end, so it is added back. That way the hashed text is the file
        // minus the dropped lines, including the final newline.
        kept += line + "\n";
    }
    return kept;
}

std::string CurrentKey()
{
    // Each part is hashed to 16 bytes, giving 48 bytes in the order serial, MAC, processor. Those
    // 48 bytes are hashed to 32, which is crypto_secretbox's key size.
    return Hash(Hash(kSerial, 16) + Hash(kMacBytes, 16) + Hash(ProcessorIdentity(), 16), 32);
}

std::string LegacyKey()
{
    // This differs from CurrentKey only in its third part: the filtered cpuinfo text takes the
    // place of the processor identity.
    return Hash(Hash(kSerial, 16) + Hash(kMacBytes, 16) + Hash(CpuinfoWithoutClock(), 16), 32);
}

std::string Plaintext(unsigned char seed)
{
    std::string plain(VEXA_VAULT_DATA_SIZE, '\0');
    // Byte i is seed + 7·i modulo 256, so seed 1 gives 1, 8, 15, … Each test uses its own seed,
    // which lets a comparison tell which plaintext ended up in the vault.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(seed + i * 7);
    return plain;
}

std::string Seal(const std::string &plain, const std::string &key)
{
    // The 24-byte nonce (secretbox's nonce size) depends only on the serial. Sealing is therefore
    // deterministic: the same plaintext and key always give the same bytes, and that is what lets
    // the tests compare the partition file byte for byte.
    std::string nonce = Hash(kSerial, 24);
    // The sealed text is the plaintext plus the 16-byte MAC. A flush of VEXA_VAULT_DATA_SIZE bytes
    // leaves a 512-byte file, so the data size is 496.
    std::string sealed(plain.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(&sealed[0]),
                          reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                          reinterpret_cast<const unsigned char *>(nonce.data()),
                          reinterpret_cast<const unsigned char *>(key.data()));
    return sealed;
}

// ---- readers of what a run left ----

// Syslog lines as "<priority> <text>".
std::vector<std::string> Lines(const Appliance &a)
{
    std::vector<std::string> out;
    for (const applsim::SyslogLine &l : a.Syslog())
        out.push_back(std::to_string(l.priority) + " " + l.text);
    return out;
}

std::string Line(int priority, const std::string &text)
{
    return std::to_string(priority) + " " + text;
}

bool HasLineContaining(const Appliance &a, const std::string &text)
{
    // This matches a substring at any priority, for messages whose exact wording or neighbours
    // don't matter.
    for (const applsim::SyslogLine &l : a.Syslog())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> TemporaryVaults(const Appliance &a)
{
    std::vector<std::string> found;
    for (const std::string &name : a.PartitionDir("vexaboot2"))
        if (name.rfind("Sone.9.", 0) == 0) found.push_back(name);
    return found;
}

class VaultTest : public ::testing::Test {
protected:
    // Hash and Seal run in the test process and need sodium ready for the whole suite; each Inside
    // body still calls sodium_init for itself.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// ---- test bodies (inside the appliance) ----

std::string Flag(const char *szName, bool bl)
{
    // The trailing space lets flags be concatenated, which is why every expected report ends in a
    // space.
    return std::string(szName) + "=" + (bl ? "1" : "0") + " ";
}

// The boot lock's value and whether the boot partition is mounted, seen from
// the process that holds it or just gave it back.
std::string LockState()
{
    // semget with flags 0 only opens an existing set, so -1 is reported when the lock was never
    // created. Otherwise the value of its semaphore 0 is read.
    int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
    std::string state = "sem=" + std::to_string(id < 0 ? -1 : semctl(id, 0, GETVAL));
    std::ifstream mounts("/proc/mounts");
    std::string line;
    bool blMounted = false;
    while (std::getline(mounts, line))
        blMounted = blMounted || line.find(" /tmp/bootmnt ") != std::string::npos;
    return state + (blMounted ? " mounted" : " unmounted");
}

// ---------------------------------------------------------------------------

struct SizeCase {
    const char *name;
    size_t size;
};

class VaultSize : public VaultTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VaultSize, IsRefusedBeforeDecryption)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // The sealed vault is 512 bytes, so OneShort drops its last byte and OneLong appends one 'x'.
    // The refusal must come from the size alone.
    std::string sealed = Seal(Plaintext(1), LegacyKey());
    desc.bootFiles["Sone.9"] = GetParam().size <= sealed.size()
                                   ? sealed.substr(0, GetParam().size)
                                   : sealed + std::string(GetParam().size - sealed.size(), 'x');
    Appliance a(desc);
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        unsigned char rgPlain[VEXA_VAULT_DATA_SIZE];
        std::string r = Flag("legacy", VEXAVaultLoadLegacy(rgPlain, sizeof(rgPlain))) +
                        Flag("current", VEXAVaultIsCurrent());
        r += Flag("closed", VEXAVaultClose());
        return r;
    });
    // Both the load and the currency check fail, while Close still succeeds after them.
    EXPECT_EQ("legacy=0 current=0 closed=1 ", report);
    // Loading says why; the currency test stays quiet.
    EXPECT_EQ(std::vector<std::string>{Line(LOG_CRIT, "invalid Vault: st_size")}, Lines(a));
}

INSTANTIATE_TEST_SUITE_P(Cases, VaultSize,
                         ::testing::Values(SizeCase{"OneShort", 511}, SizeCase{"OneLong", 513}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(VaultTest, MissingOrNotARegularFileIsRefused)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // The default appliance has no vault file, so the first load fails at open with ENOENT.
    Appliance a;
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        unsigned char rgPlain[VEXA_VAULT_DATA_SIZE];
        std::string r = Flag("missing", VEXAVaultLoadLegacy(rgPlain, sizeof(rgPlain)));
        // The flag is 1 only if the directory really was made at the vault path and the load then
        // refused it; a failed mkdir reads as 0.
        r += Flag("dir", mkdir(VEXA_VAULT_PATH, 0700) == 0 &&
                             !VEXAVaultLoadLegacy(rgPlain, sizeof(rgPlain)));
        r += Flag("current", VEXAVaultIsCurrent());
        (void)rmdir(VEXA_VAULT_PATH);
        r += Flag("closed", VEXAVaultClose());
        return r;
    });
    EXPECT_EQ("missing=0 dir=1 current=0 closed=1 ", report);
    // Exactly one line per failed load; VEXAVaultIsCurrent adds none.
    EXPECT_EQ((std::vector<std::string>{
                  Line(LOG_CRIT, "unable to load the Vault (open), No such file or directory"),
                  Line(LOG_CRIT, "invalid Vault: !S_ISREG")}),
              Lines(a));
}

TEST_F(VaultTest, WrongLengthsAreRefusedAtOnce)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.bootFiles["Sone.9"] = Seal(Plaintext(1), LegacyKey());
    Appliance a(desc);
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        // The buffer is one byte larger so that passing 497 stays inside it. 495 and 497 sit one
        // byte either side of the 496-byte data size.
        unsigned char rgPlain[VEXA_VAULT_DATA_SIZE + 1] = {};
        std::string r = Flag("load495", VEXAVaultLoadLegacy(rgPlain, 495)) +
                        Flag("load497", VEXAVaultLoadLegacy(rgPlain, 497)) +
                        Flag("flush495", VEXAVaultFlush(rgPlain, 495)) +
                        Flag("flush497", VEXAVaultFlush(rgPlain, 497));
        r += Flag("closed", VEXAVaultClose());
        return r;
    });
    EXPECT_EQ("load495=0 load497=0 flush495=0 flush497=0 closed=1 ", report);
    // Nothing is logged and the vault bytes are unchanged, so wrong lengths are refused before
    // either file is touched.
    EXPECT_TRUE(Lines(a).empty()) << ::testing::PrintToString(Lines(a));
    EXPECT_EQ(Seal(Plaintext(1), LegacyKey()), a.PartitionFile("vexaboot2", "Sone.9"));
}

// The hook's whole path on a system up to build 23722: the legacy vault is
// rewrapped under the current key, the libraries' private copies go, and the
// boot partition is given back.
TEST_F(VaultTest, LegacyVaultIsRewrappedByThePreHooks)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // The hook's log line must name this build number, which shows this path was taken.
    desc.version["buildnumber"] = "23722";
    desc.bootFiles["Sone.9"] = Seal(Plaintext(5), LegacyKey());
    Appliance a(desc);
    for (const char *szPath : kLibraryCopies) a.WriteFile(szPath, "library\n");
    // This library is not in kLibraryCopies and must survive, so the hook deletes only the listed
    // copies.
    a.WriteFile("/var/packages/BoxRunner/target/lib/libother.so", "other\n");
    const int count0 = a.InstallFlagCount();

    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(0, r.exitStatus) << r.err;

    // The same plaintext sealed under the current key means the vault was decrypted with the
    // legacy key and rewrapped, not replaced.
    EXPECT_EQ(Seal(Plaintext(5), CurrentKey()), a.PartitionFile("vexaboot2", "Sone.9"));
    EXPECT_TRUE(TemporaryVaults(a).empty()) << ::testing::PrintToString(TemporaryVaults(a));
    for (const char *szPath : kLibraryCopies) EXPECT_FALSE(a.Exists(szPath)) << szPath;
    EXPECT_TRUE(a.Exists("/var/packages/BoxRunner/target/lib/libother.so"));
    EXPECT_EQ(count0, a.InstallFlagCount());
    EXPECT_EQ("10", a.InstallFlagWrites());
    // A value of 1 after the run shows the boot lock was released.
    EXPECT_EQ(1, a.SemaphoreValue());
    EXPECT_TRUE(HasLineContaining(a, "execute hook action for version: 23722"));
    // Lower syslog numbers are more severe, so <= LOG_ERR checks errors and everything above them.
    for (const applsim::SyslogLine &l : a.Syslog())
        if (l.priority <= LOG_ERR) {
            EXPECT_THAT(l.text, Not(HasSubstr("fail")));
        }

    // The log is cleared so the next expectation sees only the lines of the body below.
    a.ClearSyslog();
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        unsigned char rgPlain[VEXA_VAULT_DATA_SIZE];
        struct stat st = {};
        // IsCurrent is checked before the legacy load. The load now fails with "fail to decrypt
        // vault" because the file is sealed under the current key.
        std::string r = Flag("current", VEXAVaultIsCurrent()) +
                        Flag("legacy", VEXAVaultLoadLegacy(rgPlain, sizeof(rgPlain)));
        // The mode is masked to the permission bits before it is reported.
        r += (stat(VEXA_VAULT_PATH, &st) == 0 && S_ISREG(st.st_mode))
                 ? "mode=" + std::to_string(st.st_mode & 07777) + " "
                 : std::string("no vault ");
        r += Flag("closed", VEXAVaultClose());
        return r + LockState();
    });
    EXPECT_EQ("current=1 legacy=0 mode=256 closed=1 sem=1 unmounted", report);  // 256 = 0400
    EXPECT_EQ(std::vector<std::string>{Line(LOG_ERR, "fail to decrypt vault")}, Lines(a));
}

TEST_F(VaultTest, CurrentVaultLeavesTheLibrariesInPlace)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version["buildnumber"] = "23000";
    desc.bootFiles["Sone.9"] = Seal(Plaintext(9), CurrentKey());
    Appliance a(desc);
    for (const char *szPath : kLibraryCopies) a.WriteFile(szPath, "library\n");

    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(0, r.exitStatus) << r.err;
    // A vault already under the current key makes the hook log that it skips the update and leave
    // the libraries and the vault bytes alone.
    EXPECT_TRUE(HasLineContaining(a, "new vault, skip update"));
    for (const char *szPath : kLibraryCopies) EXPECT_TRUE(a.Exists(szPath)) << szPath;
    EXPECT_EQ(Seal(Plaintext(9), CurrentKey()), a.PartitionFile("vexaboot2", "Sone.9"));
    EXPECT_EQ("10", a.InstallFlagWrites());
}

TEST_F(VaultTest, TwoFlushesOfTheSamePlaintextAreIdentical)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // This appliance starts with no vault, so the first flush creates it and the second replaces
    // it.
    Appliance a;
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        std::string plain = Plaintext(3), first, second;
        bool bl1 = VEXAVaultFlush(plain.data(), plain.size());
        {
            std::ifstream in(VEXA_VAULT_PATH, std::ios::binary);
            first.assign(std::istreambuf_iterator<char>(in), {});
        }
        bool bl2 = VEXAVaultFlush(plain.data(), plain.size());
        {
            std::ifstream in(VEXA_VAULT_PATH, std::ios::binary);
            second.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::string r = Flag("flush1", bl1) + Flag("flush2", bl2) + Flag("same", first == second) +
                        "size=" + std::to_string(first.size()) + " ";
        return r + Flag("closed", VEXAVaultClose());
    });
    // same=1 follows from the serial-derived nonce: two flushes of one plaintext write identical
    // 512-byte files.
    EXPECT_EQ("flush1=1 flush2=1 same=1 size=512 closed=1 ", report);
    EXPECT_EQ(Seal(Plaintext(3), CurrentKey()), a.PartitionFile("vexaboot2", "Sone.9"));
    EXPECT_TRUE(TemporaryVaults(a).empty());
    EXPECT_TRUE(Lines(a).empty()) << ::testing::PrintToString(Lines(a));
}

// A flush killed after creating its temporary file leaves it beside the
// vault; the next flush removes it, and nothing else that only looks alike.
TEST_F(VaultTest, FlushRemovesTheTemporaryFileOfAKilledFlush)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.bootFiles["Sone.9"] = Seal(Plaintext(13), LegacyKey());
    // Only this 200-byte fragment stands for a killed flush's temporary file. .bak and .ABCDEF
    // carry the same prefix and must be left.
    desc.bootFiles["Sone.9.k3x9q0"] = Seal(Plaintext(14), CurrentKey()).substr(0, 200);
    desc.bootFiles["Sone.9.bak"] = "kept by someone else\n";
    desc.bootFiles["Sone.9.ABCDEF"] = "kept by someone else\n";
    Appliance a(desc);
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        std::string plain = Plaintext(15);
        std::string r = Flag("flush", VEXAVaultFlush(plain.data(), plain.size()));
        return r + Flag("closed", VEXAVaultClose());
    });
    EXPECT_EQ("flush=1 closed=1 ", report);
    EXPECT_EQ(Seal(Plaintext(15), CurrentKey()), a.PartitionFile("vexaboot2", "Sone.9"));
    std::vector<std::string> left = TemporaryVaults(a);
    // The directory listing has no defined order, so it is sorted before comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"Sone.9.ABCDEF", "Sone.9.bak"}), left);
    EXPECT_TRUE(Lines(a).empty()) << ::testing::PrintToString(Lines(a));
}

// Once the rename has put the new vault in place, a directory that cannot be
// synced is logged, and the flush still counts: the caller must not go on
// as if the old vault were there.
TEST_F(VaultTest, FlushWhoseDirectoryCannotBeSyncedStillCounts)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.bootFiles["Sone.9"] = Seal(Plaintext(16), LegacyKey());
    Appliance a(desc);
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        // Only the open of the directory for its sync uses exactly these
        // flags (a listing of it adds O_NONBLOCK).
        int flushed = appltest::WithFailingSystemCall(
            SYS_openat, EACCES, 2, O_RDONLY | O_DIRECTORY | O_CLOEXEC, [] {
                std::string plain = Plaintext(17);
                return VEXAVaultFlush(plain.data(), plain.size()) ? 1 : 0;
            });
        // The flush returns true even though its directory sync failed, and the vault then reads
        // as current.
        std::string r =
            "flush=" + std::to_string(flushed) + " " + Flag("current", VEXAVaultIsCurrent());
        return r + Flag("closed", VEXAVaultClose());
    });
    EXPECT_EQ("flush=1 current=1 closed=1 ", report);
    EXPECT_EQ(Seal(Plaintext(17), CurrentKey()), a.PartitionFile("vexaboot2", "Sone.9"));
    EXPECT_TRUE(TemporaryVaults(a).empty()) << ::testing::PrintToString(TemporaryVaults(a));
    // The failed sync is the only line, at LOG_ERR; the flush itself logs nothing else.
    EXPECT_EQ((std::vector<std::string>{Line(LOG_ERR,
                                             "the Vault is replaced, but its directory cannot be "
                                             "synced (open), Permission denied")}),
              Lines(a));
}

struct MacCase {
    const char *name;
    std::string addresses;
    bool parses;
};

class VaultMacAddresses : public VaultTest, public ::testing::WithParamInterface<MacCase> {};

// Both keys rest on the MAC addresses: written in either case they give the
// same bytes; with separators neither key can be had, and nothing changes.
TEST_P(VaultMacAddresses, GiveBothKeysOrNeither)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.kernel["vexa_mac_addresses"] = GetParam().addresses;
    // The interface count matches the two addresses given above.
    desc.kernel["vexa_internal_netif_num"] = "2\n";
    desc.bootFiles["Sone.9"] = Seal(Plaintext(7), LegacyKey());
    Appliance a(desc);
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        unsigned char rgPlain[VEXA_VAULT_DATA_SIZE] = {};
        std::string r = Flag("current", VEXAVaultIsCurrent());
        bool blLoaded = VEXAVaultLoadLegacy(rgPlain, sizeof(rgPlain));
        // The loaded bytes count only when the load succeeded and they equal the plaintext sealed
        // into the vault.
        r += Flag("legacy", blLoaded && memcmp(rgPlain, Plaintext(7).data(), sizeof(rgPlain)) == 0);
        // This flushes whatever was loaded. In the separator case the buffer is still all zeros,
        // and the flush fails for lack of a key.
        r += Flag("flush", VEXAVaultFlush(rgPlain, sizeof(rgPlain)));
        r += Flag("nowCurrent", VEXAVaultIsCurrent());
        return r + Flag("closed", VEXAVaultClose());
    });
    if (GetParam().parses) {
        EXPECT_EQ("current=0 legacy=1 flush=1 nowCurrent=1 closed=1 ", report);
        EXPECT_EQ(Seal(Plaintext(7), CurrentKey()), a.PartitionFile("vexaboot2", "Sone.9"));
        EXPECT_TRUE(Lines(a).empty()) << ::testing::PrintToString(Lines(a));
    } else {
        // Every step fails, the vault keeps its legacy seal, and four LOG_ERR lines are logged,
        // only one of which mentions the current key.
        EXPECT_EQ("current=0 legacy=0 flush=0 nowCurrent=0 closed=1 ", report);
        EXPECT_EQ(Seal(Plaintext(7), LegacyKey()), a.PartitionFile("vexaboot2", "Sone.9"));
        EXPECT_EQ(
            (std::vector<std::string>{
                Line(LOG_ERR, "fail to get legacy key"), Line(LOG_ERR, "fail to get legacy key"),
                Line(LOG_ERR, "fail to get key"), Line(LOG_ERR, "fail to get legacy key")}),
            Lines(a));
    }
}

// Lower- and upper-case hex must give the same address bytes, while colon separators make both
// keys unobtainable.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultMacAddresses,
    ::testing::Values(MacCase{"LowerCase", "0011329a4b01\n0011329a4b02\n", true},
                      MacCase{"UpperCase", "0011329A4B01\n0011329A4B02\n", true},
                      MacCase{"Separators", "00:11:32:9a:4b:01\n00:11:32:9a:4b:02\n", false}),
    [](const ::testing::TestParamInfo<MacCase> &info) { return std::string(info.param.name); });

// Fills the mounted boot partition (the caller holds the boot lock) up to
// its last byte. true when it is full.
bool FillBootPartition(const char *szPath)
{
    // O_TRUNC lets a file left by an earlier run be reused from empty.
    int fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(64 * 1024, 'f');
    // Each size is written until a write comes back short or fails, then the size halves, down to
    // 1 byte. For example, with 100 KiB free one 64 KiB write succeeds, the next comes back short,
    // and the smaller sizes take what is left.
    for (size_t cb = chunk.size(); cb > 0; cb /= 2) {
        while (write(fd, chunk.data(), cb) == (ssize_t)cb) {
        }
    }
    // The partition counts as full only when one more byte fails with ENOSPC; any other outcome
    // returns false.
    bool blFull = write(fd, "f", 1) < 0 && errno == ENOSPC;
    (void)fsync(fd);
    (void)close(fd);
    return blFull;
}

// The old vault is the only copy of the key material: a flush that cannot
// complete leaves it whole and readable.
TEST_F(VaultTest, FlushOnAFullPartitionKeepsTheOldVault)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.bootFiles["Sone.9"] = Seal(Plaintext(11), LegacyKey());
    Appliance a(desc);
    const int count0 = a.InstallFlagCount();
    std::string report = Inside(a, [] {
        if (sodium_init() < 0 || !VEXAVaultOpen()) return std::string("setup failed");
        // /tmp/bootmnt is where the boot partition is mounted while the lock is held.
        const char *szFill = "/tmp/bootmnt/fill";
        std::string r = Flag("full", FillBootPartition(szFill));
        std::string other = Plaintext(12);
        r += Flag("flush", VEXAVaultFlush(other.data(), other.size()));
        (void)unlink(szFill);
        unsigned char rgPlain[VEXA_VAULT_DATA_SIZE] = {};
        // The fill file is removed first, so this read fails only if the old vault was damaged.
        bool blLoaded = VEXAVaultLoadLegacy(rgPlain, sizeof(rgPlain));
        r += Flag("old", blLoaded && memcmp(rgPlain, Plaintext(11).data(), sizeof(rgPlain)) == 0);
        r += Flag("closed", VEXAVaultClose());
        return r + LockState();
    });
    // The lock is back at 1 and the partition unmounted, even though the flush failed.
    EXPECT_EQ("full=1 flush=0 old=1 closed=1 sem=1 unmounted", report);
    EXPECT_EQ(Seal(Plaintext(11), LegacyKey()), a.PartitionFile("vexaboot2", "Sone.9"));
    EXPECT_TRUE(TemporaryVaults(a).empty()) << ::testing::PrintToString(TemporaryVaults(a));
    std::vector<std::string> lines = Lines(a);
    ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
    // Priority 2 is LOG_CRIT. Whether the space runs out at the open or at the write depends on
    // the file system, so both are accepted.
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex(
                    "2 unable to flush the Vault \\((open|write)\\), No space left on device"));
    // A failed flush leaves the install flag count as it was.
    EXPECT_EQ(count0, a.InstallFlagCount());
}

}  // namespace
