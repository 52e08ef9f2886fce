// The reader of ext2/3/4 images (debugfs on the image: no mount, no repair,
// no journal replay), beside ImageFiles and ImageFile (disk_record.h).
#ifndef APPLSIM_HOST_EXT_IMAGE_H
#define APPLSIM_HOST_EXT_IMAGE_H

#include <string>
#include <vector>

namespace applsim {
namespace detail {

// Whether `path` (a file or a directory) is in the image; throws when the
// image cannot be read.
bool ImageHas(const std::string &image, const std::string &path);
// Names in the directory `dir` of the image (without "." and ".."), sorted;
// empty when it is missing; throws when it cannot be read.
std::vector<std::string> ImageDir(const std::string &image, const std::string &dir);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_HOST_EXT_IMAGE_H
