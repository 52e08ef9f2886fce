// The appliance's side of the disk recorder: starting and stopping its
// helper child, and the record and fault requests of Appliance's API.
#include <sys/mount.h>

#include <cstdlib>
#include <sstream>

#include "appliance/appliance_impl.h"
#include "disks/recorder.h"

namespace applsim {

using detail::Fail;

void Appliance::Impl::StartRecorder(const std::vector<std::string> &names)
{
    std::string mountPoint = work + "/disks";
    detail::MakeHostDirs(mountPoint, 0700);
    const std::string imageDir = work + "/img";
    recorder.Start([&](int ctl) { detail::ServeDisks(imageDir, mountPoint, names, ctl); });
    (void)recorder.WaitReady(-1, "the disk recorder did not start",
                             "the disk recorder died while starting");
    detail::WriteHostFile(work + "/recorder.pid", std::to_string(recorder.Pid()) + "\n");
}

std::string Appliance::Impl::RecorderCommand(const std::string &cmd) const
{
    if (!recorder.Connected()) Fail("this appliance was built without recordDisks");
    return recorder.Ask(cmd);
}

void Appliance::Impl::StopRecorder() noexcept
{
    if (!recorder.Running()) return;
    recorder.Stop(5000);
    (void)::umount2((work + "/disks").c_str(), MNT_DETACH);
}

namespace {
// The appliance's /tmp is its own directory in the overlay's upper layer.
const char kProgressInUpper[] = "/tmp/update.progress";
}  // namespace

void Appliance::StartDiskRecord(const std::string &dir)
{
    // What the appliance has written so far reaches its disks first: the
    // record starts from the disks as they are, not from a page cache.
    for (const auto &image : impl_->images) impl_->SyncPartition(image.first);
    detail::RemoveHostTree(dir);
    detail::MakeHostDirs(dir, 0700);
    (void)impl_->RecorderCommand(std::string(detail::kRecordStart) + " " + dir);
    // The tool's progress records are marked among the writes.
    (void)impl_->RecorderCommand(std::string(detail::kWatchMarks) + " " + impl_->upper +
                                 kProgressInUpper);
}

size_t Appliance::StopDiskRecord()
{
    // What the tool left in page caches reaches the disks while the record
    // still runs: a cut after the tool's exit loses it, a later one keeps it.
    for (const auto &image : impl_->images) impl_->SyncPartition(image.first);
    std::string answer = impl_->RecorderCommand(detail::kRecordEnd);
    return static_cast<size_t>(std::strtoull(answer.c_str() + 3, nullptr, 10));
}

void Appliance::FailDiskWrite(const std::string &partition, size_t n, bool persistent)
{
    // As for a record: the count starts from the disks as they are, not
    // from whatever a page cache still holds.
    for (const auto &image : impl_->images) impl_->SyncPartition(image.first);
    (void)impl_->RecorderCommand(std::string(detail::kFaultArm) + " " + partition + " " +
                                 std::to_string(n) + (persistent ? " on" : " once"));
}

DiskWriteFault Appliance::WriteFaultReport(bool disarm)
{
    std::istringstream in(
        impl_->RecorderCommand(disarm ? detail::kFaultDisarm : detail::kFaultReport).substr(3));
    applsim::DiskWriteFault f;
    in >> f.writes >> f.failed >> f.offset >> f.length;
    return f;
}

}  // namespace applsim
