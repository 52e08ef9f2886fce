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

// What `path` is in the image: 'd' directory, 'f' regular file, 'l'
// symbolic link, 'o' anything else, 0 when absent; throws when the image
// cannot be read.
char ImageEntryType(const std::string &image, const std::string &path);
// Copies `path` of the image (a file, or a directory with everything below
// it, modes, owners and symbolic links kept) into the host directory
// `outDir`, under its last component's name; throws when it is absent or
// cannot be read.
void ImageDump(const std::string &image, const std::string &path, const std::string &outDir);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_HOST_EXT_IMAGE_H
