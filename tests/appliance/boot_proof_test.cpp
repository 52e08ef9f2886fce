// The boot proof itself: a boot partition's kernel and ramdisk really boot in
// a virtual machine and say which image set they are, and neither a broken
// kernel nor a kernel and ramdisk of different sets pass for a whole set.
#include <gtest/gtest.h>

#include "appliance_test.h"
#include "update_support.h"

namespace applsim {
namespace {

#define REQUIRE_BOOT()                                                     \
    do {                                                                   \
        APPLSIM_REQUIRE_APPLIANCE();                                       \
        std::string why_ = Appliance::BootUnsupported();                   \
        if (!why_.empty()) GTEST_SKIP() << why_;                           \
    } while (0)

ApplianceDesc Bootable() {
    ApplianceDesc desc;
    desc.bootable = true;
    desc.volumes[0].sizeMiB = 128;
    return desc;
}

TEST(BootProof, TheInstalledSetAndThePatchSetBootAndNameThemselves) {
    REQUIRE_BOOT();
    Appliance a(Bootable());
    BootResult installed = a.BootPartition();
    EXPECT_TRUE(installed.booted) << installed.why;
    EXPECT_EQ(installed.line, "old set build 25556");

    PatchDesc patch;
    patch.bootable = true;
    a.InstallPatchDesc("/volume1/upd@te", patch);
    BootResult update = Appliance::Boot(a.ReadFile("/volume1/upd@te/zImage"), a.ReadFile("/volume1/upd@te/rd.gz"));
    EXPECT_TRUE(update.booted) << update.why;
    EXPECT_EQ(update.line, "new set build 25557");
}

TEST(BootProof, ABrokenKernelOrRamdiskDoesNotBoot) {
    REQUIRE_BOOT();
    Appliance a(Bootable());
    std::string kernel = a.PartitionFile("vexaboot2", "zImage");
    std::string ramdisk = a.PartitionFile("vexaboot2", "rd.gz");
    // Half a kernel, as a copy cut short would leave it.
    BootResult cut = Appliance::Boot(kernel.substr(0, kernel.size() / 2), ramdisk);
    EXPECT_FALSE(cut.booted);
    EXPECT_FALSE(cut.moduleRefused);
    EXPECT_FALSE(cut.why.empty());
    // A ramdisk that is not one: the kernel comes up but no image set answers.
    BootResult noRamdisk = Appliance::Boot(kernel, std::string(4096, 'x'));
    EXPECT_FALSE(noRamdisk.booted);
    EXPECT_FALSE(noRamdisk.moduleRefused);

    // Written on the partition by a run inside, as an interrupted copy would.
    RunResult r = a.Run({"/bin/sh", "-c",
                         "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && "
                         "head -c 1000000 /tmp/bootmnt/zImage > /tmp/z && cp /tmp/z /tmp/bootmnt/zImage && "
                         "umount /tmp/bootmnt"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_FALSE(a.BootPartition().booted);
}

// A kernel and ramdisk of different sets, as an install cut between the two
// copies leaves them: the kernel comes up, refuses the module the other
// set's ramdisk loads, and no set answers. First the new kernel beside the
// old ramdisk on the partition itself, then the old kernel with the new
// ramdisk.
TEST(BootProof, AKernelAndRamdiskOfDifferentSetsDoNotComeUp) {
    REQUIRE_BOOT();
    ASSERT_NE(Appliance::BootKernel(ImageSet::kOld), Appliance::BootKernel(ImageSet::kNew))
        << "the two sets need kernels of their own";
    Appliance a(Bootable());
    PatchDesc patch;
    patch.bootable = true;
    a.InstallPatchDesc("/volume1/upd@te", patch);
    RunResult r = a.Run({"/bin/sh", "-c",
                         "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && "
                         "cp /volume1/upd@te/zImage /tmp/bootmnt/zImage && umount /tmp/bootmnt"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_EQ(a.PartitionFile("vexaboot2", "zImage"), a.ReadFile("/volume1/upd@te/zImage"));

    const BootResult newKernelOldRamdisk = a.BootPartition();
    const BootResult oldKernelNewRamdisk =
        Appliance::Boot(Appliance::BootKernel(ImageSet::kOld), a.ReadFile("/volume1/upd@te/rd.gz"));
    for (const BootResult &b : {newKernelOldRamdisk, oldKernelNewRamdisk}) {
        EXPECT_FALSE(b.booted) << b.line;
        EXPECT_TRUE(b.moduleRefused) << b.why;
        EXPECT_EQ("", b.line);
        EXPECT_NE(std::string::npos, b.why.find("does not load into")) << b.why;
    }
}

// What the whole update leaves on the boot partition, booted: the new set
// after a complete update; the old set after a verification that failed five
// times and the rollback; after a group update whose verification failed
// (no rollback there), the damaged new kernel with the new ramdisk: whether
// one flipped byte stops that kernel depends on where it falls, so the boot
// is reported, and only the new ramdisk may answer.
struct UpdateBootCase {
    const char *name;
    std::vector<std::string> args;
    bool corruptKernel;
    int status;
    const char *line;  // what the booted set says; "" when the damaged kernel may or may not boot
};
void PrintTo(const UpdateBootCase &c, std::ostream *os) { *os << c.name; }

class UpdateThenBoot : public ::testing::TestWithParam<UpdateBootCase> {};

TEST_P(UpdateThenBoot, TheBootPartitionBootsTheExpectedSet) {
    REQUIRE_BOOT();
    const UpdateBootCase &c = GetParam();
    Appliance a(Bootable());
    PatchDesc patch;
    patch.bootable = true;
    if (c.corruptKernel) patch.corruptAfterChecksum = {"zImage"};
    a.InstallPatchDesc(updtest::kPatch, patch);

    RunResult r = a.RunUpdater(c.args);
    ASSERT_EQ(c.status, r.exitStatus) << updtest::Join(updtest::SyslogMessages(a), "\n");

    BootResult b = a.BootPartition();
    if (*c.line) {
        EXPECT_TRUE(b.booted) << b.why;
        EXPECT_EQ(c.line, b.line);
    } else {
        EXPECT_TRUE(a.ReadFile(std::string(updtest::kPatch) + "/zImage") == a.PartitionFile("vexaboot2", "zImage"));
        EXPECT_TRUE(a.ReadFile(std::string(updtest::kPatch) + "/rd.gz") == a.PartitionFile("vexaboot2", "rd.gz"));
        if (b.booted) {
            EXPECT_EQ("new set build 25557", b.line);
        }
        printf("BOOT | %s | %s\n", c.name, b.booted ? b.line.c_str() : "does not boot");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateThenBoot,
    ::testing::Values(UpdateBootCase{"Complete", {}, false, 0, "new set build 25557"},
                      UpdateBootCase{"VerificationFailsAndRollsBack", {}, true, 21, "old set build 25556"},
                      UpdateBootCase{"GroupVerificationFailsWithoutRollback", {"-g"}, true, 21, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace applsim
