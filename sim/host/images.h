// File-system images of this machine and the loop devices that make them
// block devices.
#ifndef APPLSIM_HOST_IMAGES_H
#define APPLSIM_HOST_IMAGES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace applsim {
namespace detail {

void MakeExtImage(const std::string &image, long long sizeMiB, const std::string &fsType,
                  const std::string &populateDir, const std::string &label,
                  bool reservedBlocks = true);
struct LoopDevice {
    int number = -1;
    dev_t dev = 0;
    Fd fd;  // kept open by the holder: the device clears itself when it closes
    std::string image;
};
LoopDevice AttachLoop(const std::string &image);
// Detaches loop devices still backed by files under `dir` (a stale or torn-down appliance).
void DetachLoopsUnder(const std::string &dir);
// Loop devices whose backing file lies under `dir`.
std::vector<std::string> LoopsUnder(const std::string &dir);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_HOST_IMAGES_H
