// The disk recorder: a pass-through FUSE file system over the directory of
// an appliance's image files, served by a helper child of the simulator
// outside the appliance (host/helper_child.h), one request at a time, so
// that its log keeps the order in which the loop driver handed writes and
// flushes on. The loop devices are attached to the files of this file
// system.
#ifndef APPLSIM_DISKS_RECORDER_H
#define APPLSIM_DISKS_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace applsim {
namespace detail {

// The owner's requests beside the helper child's own messages; each is
// answered "ok[ <detail>]" or "error: <why>".
inline const char kRecordStart[] = "record";  // "record <dir>": copy the disks, then log
inline const char kRecordEnd[] = "end";       // stop logging: "ok <records logged>"
inline const char kWatchMarks[] = "marks";    // "marks <progress file>": mark its records
inline const char kFaultArm[] = "fail";       // "fail <partition> <n> once|on"
inline const char kFaultReport[] = "faults";  // "ok <seen> <failed> <offset> <length>"
inline const char kFaultDisarm[] = "disarm";  // the same answer, then no fault

// The log file: each record a header, then its bytes.
constexpr uint32_t kRecordMagic = 0x4b534452;  // "RDSK"
struct OnDiskRecord {
    uint32_t magic;
    uint32_t kind;
    uint32_t disk;
    uint32_t reserved;
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(OnDiskRecord) == 32, "the log's record header is 32 bytes");

// The recorder's child: serves the images `names` ("<name>.img" in
// `imageDir`) under `mountPoint` and answers on `ctl` until told to quit.
[[noreturn]] void ServeDisks(const std::string &imageDir, const std::string &mountPoint,
                             const std::vector<std::string> &names, int ctl);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_DISKS_RECORDER_H
