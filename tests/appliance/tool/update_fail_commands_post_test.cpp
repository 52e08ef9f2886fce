// The whole update with one of its post-action commands failing, after the
// boot images were replaced: the system-migration backup on a dual-head
// model (status 61) and the staging of the root archive (status 26) each
// end with the old images put back byte for byte, nothing staged and the
// boot lock free.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_failure_support.h"

namespace {

using applsim::PatchDesc;
using namespace appltest;

const char kBackup[] = "/volume1/vexab@ckup";

// On a dual-head model a failed migration backup ends the update.
void DualHead(ApplianceDesc &d)
{
    d.defaultsConf["support_dual_head"] = "yes";
}

class UpdateFailsInPostAction : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailsInPostAction, RollsBack)
{
    APPLTEST_REQUIRE_APPLIANCE();
    RunFailureCase(GetParam());
}

const FailureCase kCases[] = {
    // ---- migration backup on a dual-head model ----
    {.szName = "MigrationCannotMountRootPartitionRollsBack",
     .status = 61,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     .describe = DualHead,
     .arrange = [](Appliance &a) { a.AddProgramRule("/bin/mount", Failing({"/tmpRoot"}, 32)); },
     .lines = {"fail to mount root partition at /tmpRoot", "Failed to backup image"},
     .check = [](Appliance &a) { EXPECT_TRUE(a.Calls("/usr/bin/xz").empty()); }},
    {.szName = "MigrationCannotCopyAPatchFileRollsBack",
     .status = 61,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     .describe = DualHead,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp", Failing({"rd.gz", "/tmpRoot/.vexa/patch"}));
         },
     .lines = {"fail to backup image files. file(rd.gz), to path(/tmpRoot/.vexa/patch)",
               "fail to back up image to /tmpRoot/.vexa/patch", "Failed to backup image"}},
    {.szName = "MigrationCannotCopyItsChecksumListRollsBack",
     .status = 61,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     .describe = DualHead,
     .arrange =
         [](Appliance &a) { a.AddProgramRule("/bin/cp", Failing({"/tmp/checksum.vexa.recover"})); },
     .lines = {"failed to update recover patch checksum", "Failed to backup image"}},

    // ---- staging of the root archive ----
    {.szName = "RootArchiveCannotBeMovedRollsBack",
     .status = 26,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     // Without sizes the archive is moved, not decompressed.
     .patch =
         [](PatchDesc &p) {
             for (const char *key : {"extractsize", "packageextractsize", "indexdbextractsize",
                                     "vexahdpackimgextractsize"})
                 p.version[key] = "0";
         },
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/mv", Failing({"hda1.tgz", "VexaUpgrade.tar.gz"}));
         },
     .lines = {"Bad parameters 0", "Move hda1.tgz to VexaUpgrade.tar.gz",
               "Fail to move/extract hda1 and packages!!"},
     .check =
         [](Appliance &a) {
             EXPECT_TRUE(a.Exists(std::string(kDefaultPatchDir) + "/hda1.tgz"));
             EXPECT_FALSE(a.Exists(kBackup));
         }},
    {.szName = "StagedArchiveChecksumFailsRollsBack",
     .status = 26,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             a.SetProgramCall("/usr/bin/cksum", {"-o", "3", "VexaUpgrade.tar"}, 1);
         },
     .lines = {"cksum of /volume1/VexaUpgrade.tar failed or printed nothing",
               "Failed to write checksum of /volume1/VexaUpgrade.tar under /volume1",
               "Fail to move/extract hda1 and packages!!"},
     .check =
         [](Appliance &a) {
             EXPECT_FALSE(a.Exists("/volume1/VexaUpgrade.tar"));
             EXPECT_FALSE(Logged(a, "cksum popen failed!"));
         }},
};

INSTANTIATE_TEST_SUITE_P(Table, UpdateFailsInPostAction, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
