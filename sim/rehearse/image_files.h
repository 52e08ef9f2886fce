// Telling partition images apart without writing them: what file system an
// image holds, and a readable view of an image whose journal still holds
// writes (the files in it are read by host/ext_image.h).
#ifndef APPLSIM_REHEARSE_IMAGE_FILES_H
#define APPLSIM_REHEARSE_IMAGE_FILES_H

#include <string>

namespace applsim {

// "ext2" or "ext4" (ext3 and ext4 are both served as ext4) when the image
// holds an ext2/3/4 file system at its start; "" otherwise, with *why saying
// what it holds instead ("is not an ext2/ext4 file system (xfs)", "is a RAID
// member the simulator cannot read", ...).
std::string ExtImageType(const std::string &image, std::string *why);

// Whether the ext3/4 image's journal holds writes not yet in place (as on a
// device copied while mounted).
bool NeedsJournalReplay(const std::string &image);

// The image itself, or, when its journal holds writes, a copy with the
// journal replayed (removed with this object). The image is never written.
class ReadableImage {
public:
    explicit ReadableImage(const std::string &image);
    ~ReadableImage();
    ReadableImage(const ReadableImage &) = delete;
    ReadableImage &operator=(const ReadableImage &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_, tmpDir_;
};

}  // namespace applsim

#endif  // APPLSIM_REHEARSE_IMAGE_FILES_H
