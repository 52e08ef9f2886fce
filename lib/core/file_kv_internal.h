// Internal helpers shared by the key-value file operations: the line splitter
// of the one-key reader and the writers (so the key a reader finds is the line
// a writer replaces), a getline-based line reader and a growable scratch
// buffer. VLIBCFileGetKeys and VLIBCFileGetPair split lines their own way
// (vlibc.h says how they differ).
//
// Not part of the public API; include only from lib/core/file_*.cpp.
#ifndef VLIBC_FILE_KV_INTERNAL_H
#define VLIBC_FILE_KV_INTERNAL_H

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "vlib_holders.h"
#include "vlibc.h"

namespace vlibi_kv {

using vlib::DirHolder;
using vlib::FdHolder;
using vlib::FileHolder;

using vlib::MallocHolder;

// Reads a stream line by line through one growing getline buffer, so a line
// has no length limit and the buffer is reused from line to line.
class LineReader {
 public:
    explicit LineReader(FILE *fp) : fp_(fp) {}
    ~LineReader() { free(szLine_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Length of the next line, its '\n' included when it has one; -1 at the
    // end of the file or on failure (see OutOfMemory and ReadError).
    [[nodiscard]] ssize_t Next()
    {
        errno = 0;
        ssize_t cch = getline(&szLine_, &cbLine_, fp_);
        if (cch < 0) errnoAtEnd_ = errno;
        return cch;
    }
    // The line Next() returned; NUL-terminated and writable.
    char *Line() const { return szLine_; }
    bool OutOfMemory() const { return errnoAtEnd_ == ENOMEM; }
    // Any read error, a directory opened as a file included.
    bool ReadError() const { return ferror(fp_) != 0 && !OutOfMemory(); }
    // A read error other than "this is a directory" (which reads as empty).
    bool ReadErrorNotDir() const { return ReadError() && errnoAtEnd_ != EISDIR; }
    int ErrnoAtEnd() const { return errnoAtEnd_; }
    // After Next() returned -1 in a reader: 0 at a clean end, -1 with 0x0200
    // (memory) or 0x0A00 (read error) recorded. A directory reads as empty;
    // any other read error must not pass for "key absent", or a failing disk
    // would silently turn into default settings.
    [[nodiscard]] int EndStatus() const
    {
        if (OutOfMemory()) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (ReadErrorNotDir()) {
            VLIBC_ERR_SET(VLIB_ERR_READ);
            return -1;
        }
        return 0;
    }

 private:
    FILE *fp_;
    char *szLine_ = nullptr;
    size_t cbLine_ = 0;
    int errnoAtEnd_ = 0;
};

}  // namespace vlibi_kv

// A key-value line split into its parts. Ranges point into the line and are
// not NUL-terminated.
struct VLIBIKvLine {
    bool blHasKey;           // false when nothing but '=' signs precede the line end
    size_t cchKeyText;       // key part as written, counted from the line start (leading
                             // '=' included) up to the '=' that ends it; without '=',
                             // the whole line less its '\n'
    const char *pKey;        // normalised key
    size_t cchKey;
    const char *pValuePart;  // raw text after that '=' up to the line end; null without '='
};

// Blanks of the key-value format: space, tab, CR, LF (not VT or FF).
inline bool VLIBIIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A comment is marked by its very first byte only.
inline bool VLIBILineIsComment(const char *szLine) { return szLine[0] == '#' || szLine[0] == ';'; }

// Blank-and-quote normalisation of a range, the same rule as VLIBCStrTrimSpace:
// drop surrounding blanks, then one pair of enclosing double quotes.
void VLIBITrimRange(const char **ppBegin, size_t *pcch);

// Splits a (non-comment) line: leading '=' are skipped, the key part runs to the
// next '=', the value part is everything after it. The line is not modified.
void VLIBILineSplit(const char *szLine, VLIBIKvLine *pOut);

// A value part that is missing, empty or just the line feed counts as no value
// (`key` and `key=`); `key=""` and `key=  ` have the empty value.
inline bool VLIBILineHasValue(const VLIBIKvLine &line)
{
    const char *p = line.pValuePart;
    return p && p[0] && !(p[0] == '\n' && p[1] == '\0');
}

// True when the split line's normalised key equals szKey (cchKey bytes).
inline bool VLIBILineKeyEquals(const VLIBIKvLine &line, const char *szKey, size_t cchKey)
{
    return line.blHasKey && line.cchKey == cchKey && memcmp(line.pKey, szKey, cchKey) == 0;
}

// Whether a writer may put szKey and szValue into a file: the key must come
// back unchanged from the reader (not empty, unchanged by the normalisation,
// no '=' or line feed, not starting a comment) and the value must stay on its
// line. Anything else would write a line the reader never finds again, or
// a second line of the writer's caller's choosing.
bool VLIBIKeyValueWritable(const char *szKey, const char *szValue);

#endif  // VLIBC_FILE_KV_INTERNAL_H
