// Fixed names in world-writable directories (/tmp): what stands at a name,
// and markers that count only as regular files at the name itself. Anyone
// may have planted a link, a FIFO or a directory there.
#ifndef VLIBC_NAME_H
#define VLIBC_NAME_H

struct stat;

// What a status (lstat) says is at a name, in words for a log line: "a
// symbolic link", "a directory", "a FIFO", "a device", "a socket", "a file
// with further hard links" or "a file".
const char *VLIBCFileKind(const struct stat *pSt);
// 1 when a regular file is at szPath itself (a link is not followed), else
// 0. Anything else there (a link, a FIFO, a directory, ...) is no marker and
// is logged with what it is and who owns it.
int VLIBCFileIsMarker(const char *szPath);

#endif  // VLIBC_NAME_H
