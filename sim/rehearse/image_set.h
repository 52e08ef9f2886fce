// Inside the rehearsal (see rehearse.h for the image set's form): reading an
// image set, writing one, and staging a system image's own files into a new
// appliance.
#ifndef APPLSIM_REHEARSE_IMAGE_SET_H
#define APPLSIM_REHEARSE_IMAGE_SET_H

#include <cstddef>
#include <string>
#include <vector>

#include "appliance.h"
#include "rehearse.h"

namespace applsim {

// The exit status of a rehearsal or an image export that failed before its
// command ran (vexasim's own).
constexpr int kSimFailed = 125;

// The system partition's files that are the appliance's own (paths below
// its root): what a rehearsal takes from the system image, and what
// `vexasim image` writes into it.
extern const char *const kSystemOwnPaths[];
extern const size_t kSystemOwnPathCount;

// What an image set holds, once it was found usable.
struct ImageFolder {
    std::string dir;
    std::string systemImage;           // "sda1.img" or "md0.img" (full path)
    std::vector<std::string> volumes;  // full paths, in the order of their numbers
    std::vector<int> volumeNumbers;    // N of "volumeN.img", same order
};

// Checks the image set in `dir` and fills `desc` to build an appliance on
// copies of it. Every problem found is one line in *problems (each naming
// the image or file); the result is false when there is any.
bool ReadImageSet(const std::string &dir, ImageFolder *set, ApplianceDesc *desc,
                  std::vector<std::string> *problems);

// The system files of the image `image` (a copy the appliance owns: its
// journal is replayed in place) put into the upper layer `upper` of a new
// appliance; `scratch` is a host directory it may use.
void StageSystemFilesFromImage(const std::string &image, const std::string &upper,
                               const std::string &scratch);

}  // namespace applsim

#endif  // APPLSIM_REHEARSE_IMAGE_SET_H
