// Reading partition images without writing them: what file system an image
// holds, what a path in it is, and a readable view of an image whose journal
// still holds writes.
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

// What `path` is in the image: 'd' directory, 'f' regular file, 'l'
// symbolic link, 'o' anything else, 0 when absent. Throws when the image
// cannot be read.
char ImageEntryType(const std::string &image, const std::string &path);

// Dumps `path` of the image (a file, a directory with everything below it,
// modes, owners and symbolic links kept) into the host directory `outDir`,
// under its last component's name. Throws on failure.
void DumpImagePath(const std::string &image, const std::string &path, const std::string &outDir);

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
