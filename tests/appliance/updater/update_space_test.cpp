// Space checks on the simulated appliance: the system partition measured on
// a RAID device and through the partition listing (with the old layouts that
// count as resizable), the data-volume test of old builds, and the choice
// between decompressing and moving the root archive when it is staged.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "common/version.h"
#include "update/update.h"
#include "update_support.h"
#include "vlib_holders.h"

namespace {

using applsim::PatchDesc;
using applsim::VolumeDesc;
using namespace appltest;

const std::vector<std::string> kListing1 = {"-l", "-uS", "-N1", "/dev/sda"};
const std::vector<std::string> kListing3 = {"-l", "-uS", "-N3", "/dev/sda"};

std::string SdaLine(int n, long long start, long long size,
                    const std::string &tail = "  fd  Linux raid autodetect\n")
{
    return "/dev/sda" + std::to_string(n) + "   " + std::to_string(start) + " " +
           std::to_string(start + size - 1) + " " + std::to_string(size) + tail;
}

// CheckSystemPartitionSize for each extract size, run inside: "1 0 ...".
std::string SystemPartitionAnswers(Appliance &a, const std::vector<long long> &extracts)
{
    return Inside(a, [extracts]() -> std::string {
        std::string out;
        for (long long extract : extracts)
            out += std::to_string(CheckSystemPartitionSize(extract)) + " ";
        return out;
    });
}

// ---- system partition ----

TEST(SpaceSystemPartition, RaidDeviceSizeAgainstExtractSizeAndMargin)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.raid = true;
    desc.systemPartitionMiB = 96;
    Appliance a(desc);
    const std::string size = Inside(a, []() -> std::string {
        vlib::FdHolder fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
        unsigned long long bytes = 0;
        if (fd.get() < 0 || ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return "-1";
        return std::to_string(bytes >> 10);
    });
    const long long kib = std::stoll(size);
    ASSERT_GT(kib, 20000);

    // Equal to extract + 10240 passes; one KiB more does not (the device
    // here is 96 MiB; on a 2 010 240 KiB device the boundary is 2 000 000).
    EXPECT_EQ("1 0 ", SystemPartitionAnswers(a, {kib - 10240, kib - 10240 + 1}));
    EXPECT_TRUE(Logged(a, "System Partition is not sufficient. (" + std::to_string(kib) + " < " +
                              std::to_string(kib + 1) + ")"))
        << Join(SyslogMessages(a), "\n");
    // Sizes too large to add the margin to need as much as can be said, never
    // a sum that wrapped around to something that fits.
    EXPECT_EQ("0 0 ", SystemPartitionAnswers(a, {LLONG_MAX, LLONG_MAX - 10239}));
    EXPECT_EQ(2, CountLogged(a, "System Partition is not sufficient. (" + std::to_string(kib) +
                                    " < " + std::to_string(LLONG_MAX) + ")"))
        << Join(SyslogMessages(a), "\n");
    // RAID models are measured on the device, never through the listing.
    EXPECT_TRUE(a.Calls("/sbin/sfdisk").empty());
}

struct ResizableCase {
    const char *szName;
    long long part1Sectors;
    unsigned long long part3Start;
    long long availKiB;    // what the partition counts as
    const char *szLogged;  // "" when nothing about resizing is logged
};

class SpaceResizable : public ::testing::TestWithParam<ResizableCase> {};

TEST_P(SpaceResizable, OldLayoutsCountWithTheirResizedSize)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ResizableCase &c = GetParam();
    Appliance a;
    a.SetProgramCall("/sbin/sfdisk", kListing1, 0, SdaLine(1, 2048, c.part1Sectors));
    a.SetProgramCall("/sbin/sfdisk", kListing3, 0, SdaLine(3, c.part3Start, 7800000000LL));

    EXPECT_EQ("1 0 0 ",
              SystemPartitionAnswers(a, {c.availKiB - 10240, c.availKiB - 10240 + 1, LLONG_MAX}));
    if (c.szLogged[0]) {
        EXPECT_TRUE(Logged(a, c.szLogged)) << Join(SyslogMessages(a), "\n");
    } else {
        EXPECT_FALSE(Logged(a, "not resizeable"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SpaceResizable,
    ::testing::Values(ResizableCase{"Size530082BehindStart1333332", 530082, 1333332, 361431, ""},
                      ResizableCase{"Size273042BehindStart1333332", 273042, 1333332, 361431, ""},
                      ResizableCase{"Start1333331IsNotResizable", 530082, 1333331, 265041,
                                    "System Partition is not resizeable. (1333331)"},
                      ResizableCase{"OtherSizeCountsItsHalf", 530084, 1333332, 265042, ""}),
    [](const ::testing::TestParamInfo<ResizableCase> &info) {
        return std::string(info.param.szName);
    });

TEST(SpaceListing, LineMustGoOnAfterTheTypeId)
{
    // "start end size type" columns; the type id must be followed by a blank
    // or a tab (the type name follows it); a leading blank means no device.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    struct Listing {
        std::string line;
        std::string expected;  // "size start type" or "-1"
    };
    const Listing kListings[] = {
        {"/dev/sda1   2048 133119 131072  fd  Linux raid autodetect\n", "131072 2048 253"},
        {"/dev/sda1\t2048\t133119\t131072\t83\tLinux\n", "131072 2048 131"},
        {"   2048 133119 131072 fd Linux\n", "131072 2048 253"},
        {"/dev/sda1   2048 133119 131072  fd \n", "131072 2048 253"},
        {"/dev/sda1   2048 133119 131072  fd\n", "-1"},
        {"/dev/sda1   2048 133119 131072  fd", "-1"},
        {"/dev/sda1   2048 133119\n", "-1"},
        {"", "-1"},
    };
    for (const Listing &l : kListings) {
        a.SetProgramCall("/sbin/sfdisk", kListing1, 0, l.line);
        std::string got = Inside(a, []() -> std::string {
            unsigned long long start = 0, type = 0;
            long long size = RCPartitionConfigs(1, "sda", &start, &type);
            if (size < 0) return std::to_string(size);
            return std::to_string(size) + " " + std::to_string(start) + " " + std::to_string(type);
        });
        EXPECT_EQ(l.expected, got) << "[" << l.line << "]";
    }
    // A cut line makes the system partition count as too small.
    a.SetProgramCall("/sbin/sfdisk", kListing1, 0, "/dev/sda1   2048 133119 131072  fd\n");
    EXPECT_EQ("0 ", SystemPartitionAnswers(a, {1}));
    EXPECT_TRUE(Logged(a, "RCPartitionConfigs(/dev/sda1) failed"));
    // Bad arguments never reach the listing.
    EXPECT_EQ("-1 -1", Inside(a, []() -> std::string {
                  unsigned long long s = 0, t = 0;
                  return std::to_string(RCPartitionConfigs(0, "sda", &s, &t)) + " " +
                         std::to_string(RCPartitionConfigs(1, nullptr, &s, &t));
              }));
}

// ---- the volume test of old builds ----

// CheckPackageSize in a network install (no version ladder) of a system at
// `build`, with the patch in "/upd@te" (off the data volumes, so that the
// patch itself does not change their free space). "<result> <extramsg>".
std::string PackageSizeResult(Appliance &a)
{
    return Inside(a, []() -> std::string {
        snprintf(szPatchDir, sizeof(szPatchDir), "/upd@te");
        blNoInitrd = true;
        UPDT_PATCH_VERSION patch;
        int ret = CheckPackageSize(1, &patch);
        return std::to_string(ret);
    });
}

ApplianceDesc OldBuild(const std::string &build, std::vector<VolumeDesc> volumes = {VolumeDesc{}})
{
    ApplianceDesc desc;
    desc.initrd = false;
    desc.version["buildnumber"] = build;
    desc.volumes = volumes;
    return desc;
}

long long AvailKiB(Appliance &a, const std::string &volume)
{
    return std::stoll(Inside(a, [volume]() -> std::string {
        return std::to_string(FSGetFSAvailSize(volume.c_str()) / 1024);
    }));
}

TEST(SpaceVolumes, InternalVolumeNeedsMoreThanTwiceThePackages)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // tmpfs counts in pages, so the free KiB are even and can be met exactly.
    VolumeDesc volume;
    volume.fsType = "tmpfs";
    Appliance a(OldBuild("7277", {volume}));
    const long long avail = AvailKiB(a, "/volume1");
    ASSERT_EQ(0, avail % 2);

    // Exactly twice the package size free is not enough.
    PatchDesc patch;
    patch.version["packageextractsize"] = std::to_string(avail / 2);
    a.InstallPatchDesc("/upd@te", patch);
    ASSERT_EQ(avail, AvailKiB(a, "/volume1"));
    EXPECT_EQ("16", PackageSizeResult(a));
    char szMsg[256];
    snprintf(szMsg, sizeof(szMsg),
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
             "available.",
             (double)(avail / 1024 + 1));
    EXPECT_EQ(szMsg, appltest::MessageValue(a.Message()));
    EXPECT_TRUE(
        Logged(a, "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"));
    EXPECT_TRUE(Logged(a, "CheckPackageSize, err=-1"));

    // One KiB of packages less passes.
    patch.version["packageextractsize"] = std::to_string(avail / 2 - 1);
    a.InstallPatchDesc("/upd@te", patch);
    EXPECT_EQ("0", PackageSizeResult(a));
    EXPECT_TRUE(Logged(a, "CheckPackageSize, err=0"));
}

TEST(SpaceVolumes, MegabyteFigureIsAWholeNumberWithTwoDecimals)
{
    // needed 1 000 000 KiB -> 977.00; 1 048 576 KiB -> 1025.00.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(OldBuild("7277"));
    for (const auto &c : std::vector<std::pair<std::string, std::string>>{{"500000", "977.00"},
                                                                          {"524288", "1025.00"}}) {
        PatchDesc patch;
        patch.version["packageextractsize"] = c.first;
        a.InstallPatchDesc("/upd@te", patch);
        EXPECT_EQ("16", PackageSizeResult(a));
        EXPECT_EQ("Insufficient capacity for update. Please make sure the volume has at least " +
                      c.second + " MB available.",
                  appltest::MessageValue(a.Message()));
    }
}

TEST(SpaceVolumes, SecondInternalVolumeWithRoomPasses)
{
    APPLTEST_REQUIRE_APPLIANCE();
    VolumeDesc big;
    big.path = "/volume2";
    big.sizeMiB = 256;
    Appliance a(OldBuild("7277", {VolumeDesc{}, big}));
    PatchDesc patch;
    patch.version["packageextractsize"] = std::to_string(AvailKiB(a, "/volume1"));
    a.InstallPatchDesc("/upd@te", patch);
    EXPECT_EQ("0", PackageSizeResult(a));
    EXPECT_TRUE(
        Logged(a, "[CheckPackageSize] Find [2] internal volume, external volume count= [0]"));
    EXPECT_EQ("", appltest::MessageValue(a.Message()));
}

TEST(SpaceVolumes, OnlyExternalVolumesPass)
{
    APPLTEST_REQUIRE_APPLIANCE();
    VolumeDesc usb, sata;
    usb.path = "/volumeUSB1";
    sata.path = "/volumeSATA1";
    Appliance a(OldBuild("7277", {usb, sata}));
    PatchDesc patch;
    patch.version["packageextractsize"] = "100000000";
    a.InstallPatchDesc("/upd@te", patch);
    EXPECT_EQ("0", PackageSizeResult(a));
    EXPECT_TRUE(Logged(a, "CheckPackageSize, err=0"));
    EXPECT_FALSE(Logged(a, "internal volume, external volume count"));
}

TEST(SpaceVolumes, Build7278SkipsTheVolumeTest)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(OldBuild("7278"));
    PatchDesc patch;
    patch.version["packageextractsize"] = "100000000";
    a.InstallPatchDesc("/upd@te", patch);
    EXPECT_EQ("0", PackageSizeResult(a));
    EXPECT_FALSE(Logged(a, "CheckPackageSize, err="));
    // The network install still checked the system on disk and unmounted it.
    EXPECT_EQ(2, CountLogged(a, "orgBuildNumber = 7278"));
    ExpectBootLockFree(a);
}

TEST(SpaceVolumes, UnreadableSystemOnDiskLeavesTheResult)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(OldBuild("7278"));
    a.InstallPatchDesc("/upd@te", PatchDesc{});
    // The disk's system has no version file: nothing to protect there.
    ASSERT_EQ(0, a.RunInside([] {
        if (system("/bin/mkdir -p /tmpRoot && /bin/mount /dev/sda1 /tmpRoot") != 0) return 1;
        int rc = unlink("/tmpRoot/etc.defaults/VERSION");
        return system("/bin/umount /tmpRoot") == 0 && rc == 0 ? 0 : 1;
    }));
    EXPECT_EQ("0", PackageSizeResult(a));
    EXPECT_EQ(1, CountLogged(a, "orgBuildNumber = "));
}

// ---- staging: decompress or move ----

// Stages the root archive of kDefaultPatchDir with a descriptor whose unpacked sizes
// add up to (free space - below) KiB, measured in the same process just
// before. Returns the staged names.
std::string StageWithRoomFor(Appliance &a, long long below)
{
    return Inside(a, [below]() -> std::string {
        snprintf(szPatchDir, sizeof(szPatchDir), "%s", kDefaultPatchDir);
        struct statfs st;
        if (statfs("/volume1", &st) != 0) return "statfs";
        long long freeKiB = (long long)((unsigned long long)st.f_bsize * st.f_bavail / 1024);
        UPDT_PATCH_VERSION patch = {};
        patch.llExtractSize = freeKiB - below - 300;
        patch.llPackageExtractSize = 100;
        patch.llIndexdbExtractSize = 100;
        patch.llHdpackImgExtractSize = 100;
        if (UPDTStageRootArchive(&patch, 0) != 0) return "failed";
        std::string out = std::to_string(freeKiB) + ":";
        for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz"})
            if (access((std::string("/volume1/") + name).c_str(), F_OK) == 0) out += name;
        return out;
    });
}

TEST(SpaceStaging, MarginOf10240KiBDecidesBetweenDecompressAndMove)
{
    APPLTEST_REQUIRE_APPLIANCE();
    {
        // free == need + 10239: moved, after the "Require" line.
        Appliance a;
        a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
        std::string out = StageWithRoomFor(a, 10239);
        const std::string freeKiB = out.substr(0, out.find(':'));
        EXPECT_EQ(freeKiB + ":VexaUpgrade.tar.gz", out);
        EXPECT_TRUE(Logged(a, "Require " + std::to_string(std::stoll(freeKiB) + 1) +
                                  " KB > free space " + freeKiB + " KB"))
            << Join(SyslogMessages(a), "\n");
        EXPECT_EQ(0, CheckDirInside(a, "/volume1"));
    }
    {
        // One KiB more room: decompressed.
        Appliance a;
        a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
        std::string out = StageWithRoomFor(a, 10240);
        EXPECT_EQ(out.substr(0, out.find(':')) + ":VexaUpgrade.tar", out);
        EXPECT_FALSE(Logged(a, "Require "));
        EXPECT_EQ(0, CheckDirInside(a, "/volume1"));
    }
}

TEST(SpaceStaging, SizesBeyondTheLargestNumberAreMovedNotWrappedAround)
{
    // The four sizes, and the margin added to them, count as the largest
    // size there is: no sum may wrap around to a small one that fits (or to
    // a negative one read as "Bad parameters").
    APPLTEST_REQUIRE_APPLIANCE();
    struct SizesCase {
        const char *szWhy;
        long long extract, packages, indexdb, hdpack;
    };
    const SizesCase kCases[] = {
        {"the sum wraps around to 1", LLONG_MAX, LLONG_MAX, 3, 0},
        {"the sum wraps around to a negative size", LLONG_MAX, 1, 0, 0},
        {"only the margin takes it past the largest", LLONG_MAX - 5000, 0, 0, 0},
    };
    for (const SizesCase &c : kCases) {
        Appliance a;
        a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
        std::string out = Inside(a, [c]() -> std::string {
            snprintf(szPatchDir, sizeof(szPatchDir), "%s", kDefaultPatchDir);
            UPDT_PATCH_VERSION patch = {};
            patch.llExtractSize = c.extract;
            patch.llPackageExtractSize = c.packages;
            patch.llIndexdbExtractSize = c.indexdb;
            patch.llHdpackImgExtractSize = c.hdpack;
            return std::to_string(UPDTStageRootArchive(&patch, 0));
        });
        EXPECT_EQ("0", out) << c.szWhy;
        EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar.gz"}, StagedNames(a)) << c.szWhy;
        EXPECT_TRUE(Logged(a, "Require " + std::to_string(LLONG_MAX) + " KB > free space "))
            << c.szWhy << "\n"
            << Join(SyslogMessages(a), "\n");
        EXPECT_FALSE(Logged(a, "Bad parameters")) << c.szWhy;
    }
}

TEST(SpaceStaging, AllSizesZeroMovesAfterBadParameters)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    for (const char *key :
         {"extractsize", "packageextractsize", "indexdbextractsize", "vexahdpackimgextractsize"})
        patch.version[key] = "0";
    a.InstallPatchDesc(kDefaultPatchDir, patch);

    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "Bad parameters 0"));
    EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar.gz"}, StagedNames(a));
    EXPECT_EQ(0, CheckDirInside(a, "/volume1"));
}

}  // namespace
