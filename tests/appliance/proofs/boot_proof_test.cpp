// The boot proof itself: a boot partition's kernel and ramdisk really boot in
// a virtual machine and say which image set they are, and neither a broken
// kernel nor a kernel and ramdisk of different sets pass for a whole set.
// Every check reads what the booted system said (which kernel ran init,
// whether it took the module, its panic or log line); a virtual machine that
// fails or hangs fails the test instead of giving a verdict.
#include <gtest/gtest.h>

#include "appliance_test.h"
#include "image_set_check.h"
#include "update_support.h"

namespace {

using namespace applsim;
using namespace appltest;

#define REQUIRE_BOOT()                                   \
    do {                                                 \
        APPLTEST_REQUIRE_APPLIANCE();                    \
        std::string why_ = Appliance::BootUnsupported(); \
        if (!why_.empty()) GTEST_SKIP() << why_;         \
    } while (0)

ApplianceDesc Bootable()
{
    ApplianceDesc desc;
    desc.bootable = true;
    desc.volumes[0].sizeMiB = 128;
    return desc;
}

TEST(BootProof, TheInstalledSetAndThePatchSetBootAndNameThemselves)
{
    REQUIRE_BOOT();
    Appliance a(Bootable());
    BootResult installed = a.BootPartition();
    EXPECT_TRUE(installed.booted) << installed.why;
    EXPECT_EQ(appltest::kOldSetLine, installed.line);
    EXPECT_EQ(Appliance::BootRelease(ImageSet::kOld), installed.kernelRelease);

    PatchDesc patch;
    patch.bootable = true;
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    BootResult update = Appliance::Boot(a.ReadFile(std::string(kDefaultPatchDir) + "/zImage"),
                                        a.ReadFile(std::string(kDefaultPatchDir) + "/rd.gz"));
    EXPECT_TRUE(update.booted) << update.why;
    EXPECT_EQ(appltest::kNewSetLine, update.line);
    EXPECT_EQ(Appliance::BootRelease(ImageSet::kNew), update.kernelRelease);
}

TEST(BootProof, ABrokenKernelOrRamdiskDoesNotBoot)
{
    REQUIRE_BOOT();
    Appliance a(Bootable());
    std::string kernel = a.PartitionFile("vexaboot2", "zImage");
    std::string ramdisk = a.PartitionFile("vexaboot2", "rd.gz");
    // Half a kernel, as a copy cut short would leave it: no kernel ever runs
    // the ramdisk's init.
    BootResult cut = Appliance::Boot(kernel.substr(0, kernel.size() / 2), ramdisk);
    EXPECT_FALSE(cut.booted) << cut.line;
    EXPECT_FALSE(cut.moduleRefused);
    EXPECT_EQ("", cut.kernelRelease) << cut.why;
    // A ramdisk that is not one: the kernel comes up, finds no root and
    // panics, in its own words.
    BootResult noRamdisk = Appliance::Boot(kernel, std::string(4096, 'x'));
    EXPECT_FALSE(noRamdisk.booted) << noRamdisk.line;
    EXPECT_FALSE(noRamdisk.moduleRefused);
    EXPECT_EQ("", noRamdisk.kernelRelease);
    EXPECT_NE(std::string::npos, noRamdisk.panic.find("Unable to mount root fs")) << noRamdisk.why;

    // Written on the partition by a run inside, as an interrupted copy would.
    RunResult r =
        a.Run({"/bin/sh", "-c",
               "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && "
               "head -c 1000000 /tmp/bootmnt/zImage > /tmp/z && cp /tmp/z /tmp/bootmnt/zImage && "
               "umount /tmp/bootmnt"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    BootResult partition = a.BootPartition();
    EXPECT_FALSE(partition.booted) << partition.line;
    EXPECT_EQ("", partition.kernelRelease) << partition.why;
}

// A kernel and ramdisk of different sets, as an install cut between the two
// copies leaves them: the kernel comes up, refuses the module the other
// set's ramdisk loads, and no set answers. First the new kernel beside the
// old ramdisk on the partition itself, then the old kernel with the new
// ramdisk.
TEST(BootProof, AKernelAndRamdiskOfDifferentSetsDoNotComeUp)
{
    REQUIRE_BOOT();
    ASSERT_NE(Appliance::BootKernel(ImageSet::kOld), Appliance::BootKernel(ImageSet::kNew))
        << "the two sets need kernels of their own";
    Appliance a(Bootable());
    PatchDesc patch;
    patch.bootable = true;
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    RunResult r = a.Run({"/bin/sh", "-c",
                         "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && "
                         "cp " +
                             std::string(kDefaultPatchDir) +
                             "/zImage /tmp/bootmnt/zImage && umount /tmp/bootmnt"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_EQ(a.PartitionFile("vexaboot2", "zImage"),
              a.ReadFile(std::string(kDefaultPatchDir) + "/zImage"));

    const BootResult newKernelOldRamdisk = a.BootPartition();
    const BootResult oldKernelNewRamdisk =
        Appliance::Boot(Appliance::BootKernel(ImageSet::kOld),
                        a.ReadFile(std::string(kDefaultPatchDir) + "/rd.gz"));
    // Each kernel ran the other set's init, which could not load its module:
    // the kernel logged why.
    const struct {
        const BootResult &boot;
        ImageSet kernel;
    } cases[] = {{newKernelOldRamdisk, ImageSet::kNew}, {oldKernelNewRamdisk, ImageSet::kOld}};
    for (const auto &c : cases) {
        EXPECT_FALSE(c.boot.booted) << c.boot.line;
        EXPECT_TRUE(c.boot.moduleRefused) << c.boot.why;
        EXPECT_EQ(Appliance::BootRelease(c.kernel), c.boot.kernelRelease) << c.boot.why;
        EXPECT_NE("", c.boot.kernelLog) << c.boot.why;
    }
}

// What the whole update leaves on the boot partition, booted: the new set
// after a complete update; the old set after a verification that failed five
// times and the rollback; after a group update whose verification failed
// (no rollback there), the damaged new kernel with the new ramdisk. The
// damage is one byte flipped in the middle of the kernel, inside its
// compressed body, which the boot does not check: the proof's kernels come
// up with it, so that partition boots as the new set.
struct UpdateBootCase {
    const char *name;
    std::vector<std::string> args;
    bool corruptKernel;
    int status;
    std::string line;  // what the booted set says
    ImageSet kernel;   // whose kernel runs it
    bool patchFiles;   // the partition holds the patch's kernel and ramdisk, damage included
};
void PrintTo(const UpdateBootCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateThenBoot : public ::testing::TestWithParam<UpdateBootCase> {};

TEST_P(UpdateThenBoot, TheBootPartitionBootsTheExpectedSet)
{
    REQUIRE_BOOT();
    const UpdateBootCase &c = GetParam();
    Appliance a(Bootable());
    PatchDesc patch;
    patch.bootable = true;
    if (c.corruptKernel) patch.corruptAfterChecksum = {"zImage"};
    a.InstallPatchDesc(appltest::kDefaultPatchDir, patch);

    RunResult r = a.RunUpdater(c.args);
    ASSERT_EQ(c.status, r.exitStatus) << appltest::Join(appltest::SyslogMessages(a), "\n");

    if (c.patchFiles) {
        EXPECT_TRUE(a.ReadFile(std::string(appltest::kDefaultPatchDir) + "/zImage") ==
                    a.PartitionFile("vexaboot2", "zImage"));
        EXPECT_TRUE(a.ReadFile(std::string(appltest::kDefaultPatchDir) + "/rd.gz") ==
                    a.PartitionFile("vexaboot2", "rd.gz"));
    }
    BootResult b = a.BootPartition();
    EXPECT_TRUE(b.booted) << b.why;
    EXPECT_EQ(c.line, b.line);
    EXPECT_EQ(Appliance::BootRelease(c.kernel), b.kernelRelease) << b.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateThenBoot,
    ::testing::Values(
        UpdateBootCase{"Complete", {}, false, 0, appltest::kNewSetLine, ImageSet::kNew, true},
        UpdateBootCase{"VerificationFailsAndRollsBack",
                       {},
                       true,
                       21,
                       appltest::kOldSetLine,
                       ImageSet::kOld,
                       false},
        UpdateBootCase{"GroupVerificationFailsWithoutRollback",
                       {"-g"},
                       true,
                       21,
                       appltest::kNewSetLine,
                       ImageSet::kNew,
                       true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
