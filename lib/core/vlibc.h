// Platform core library: per-thread error state, text utilities, string lists
// and hashes, key-value configuration files, advisory lock files, process
// execution and Unicode case handling.
//
// Conventions: plain functions over plain records; failures return -1, 0, a
// null pointer or -2 as each function states and record a code (VLIB_ERR_*),
// the source file and the line of the failed check in the calling thread's
// error state. Nothing here throws or prints to a terminal.
#ifndef VLIBC_H
#define VLIBC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <syslog.h>

// ---------------------------------------------------------------------------
// Logging and error recording helpers shared by every library of the system.
// ---------------------------------------------------------------------------

// Base name of the source file being compiled (no directories).
#define VLIB_SRC_NAME __FILE_NAME__

// syslog line with the "<source file>:<line> " prefix every message carries.
#define VLOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, VLIB_SRC_NAME, __LINE__, ##__VA_ARGS__)

// Records an error code with this source file and line in the error state.
#define VLIBC_ERR_SET(code) VLIBCErrSet((code), VLIB_SRC_NAME, __LINE__)

// The "[0x%04X %s:%d]" trailer of messages that report a library failure.
#define VLIB_ERR_FMT "[0x%04X %s:%d]"
#define VLIB_ERR_ARGS VLIBCErrGet(), VLIBCErrGetFile(), VLIBCErrGetLine()

// ---------------------------------------------------------------------------
// Error state and text utilities
// ---------------------------------------------------------------------------

enum {
    VLIB_ERR_BUF_TOO_SMALL = 0x0100,
    VLIB_ERR_OUT_OF_MEMORY = 0x0200,
    VLIB_ERR_LOCK = 0x0400,
    VLIB_ERR_UNLOCK = 0x0500,
    VLIB_ERR_NO_SUCH_FILE = 0x0700,
    VLIB_ERR_EXISTS = 0x0800,
    VLIB_ERR_OPEN = 0x0900,
    VLIB_ERR_READ = 0x0A00,
    VLIB_ERR_WRITE = 0x0B00,
    VLIB_ERR_BAD_PARAMETER = 0x0D00,
    VLIB_ERR_KEY_NOT_FOUND = 0x2000,
    VLIB_ERR_STAT = 0x2700,
    VLIB_ERR_RENAME = 0x2800,
    VLIB_ERR_CHILD = 0x2A00,
    VLIB_ERR_MKDIR = 0x3C00,
    VLIB_ERR_BAD_FORMAT = 0x4000,
    VLIB_ERR_UNICODE = 0x8000,
    VLIB_ERR_SYSCALL = 0x8100,
    VLIB_ERR_FORK = 0x9700,
    VLIB_ERR_NOT_DIR = 0xA100,
    VLIB_ERR_OUT_OF_SPACE = 0xBF00,
    VLIB_ERR_NO_CHILD = 0xE300,
};

struct VLIBSzList;
struct VLIBSzHash;

// Overwrites the calling thread's error state. Successful calls never clear it.
void VLIBCErrSet(int code, const char *szFile, int line);
// The calling thread's last recorded code (0 when none), file and line.
int VLIBCErrGet(void);
const char *VLIBCErrGetFile(void);
int VLIBCErrGetLine(void);

// Appends szText and a line feed to szPath (created if missing), then flushes
// and fsyncs. 0 on success; -1 with 0x0D00 (null argument), 0x0900 (open) or
// 0x0B00 (write).
int VLIBCErrorLogSet(const char *szPath, const char *szText);
// 1 when szPath exists (links followed) and is a regular file, else 0.
int VLIBCFileIsRegular(const char *szPath);
// Creates an empty marker file unless a regular file is already there (left
// untouched). Never creates anything through a symbolic link, never waits on
// a FIFO. 0 when a regular file exists afterwards, -1 otherwise (logged).
int VLIBCFileTouch(const char *szPath);
// Removes whatever is at szPath (with VLIBCFileClearName) and creates a new
// empty file there (O_EXCL, O_NOFOLLOW, mode 0600) for writing. The descriptor
// (close-on-exec), or -1 with 0x0D00 (no path) or 0x0900 (cannot remove or
// create).
int VLIBCFileCreateFresh(const char *szPath);
// Takes whatever is at szPath out of the way without following it, so that a
// new file can be made there: a directory (its contents may not be ours to
// delete) is renamed to "<szPath>.XXXXXX" beside it, anything else unlinked.
// Anything but a regular file with one link is logged with what it was. 0
// when nothing is at szPath any more; -1 with 0x0D00 or 0x0900.
int VLIBCFileClearName(const char *szPath);
// Cuts *pszPos at delimiters in place and returns the next non-empty token,
// advancing *pszPos (null after the last one). Null when none is left.
char *VLIBCStrSepNonEmpty(char **pszPos, const char *szDelim);
// Appends the non-empty tokens of szStr to *ppList. Token count or -1.
int VLIBCStrTok(const char *szStr, const char *szDelim, struct VLIBSzList **ppList);
// Appends every piece of szStr, empty ones included. Piece count or -1.
int VLIBCStrSep(const char *szStr, const char *szDelim, struct VLIBSzList **ppList);
// Splits "key=value" at the first "=" and appends the trimmed key, then the
// trimmed value. 0, or -1 (0x0D00 when there is no "=" or the key is empty).
int VLIBCStrSepPair(const char *szStr, struct VLIBSzList **ppList);
// Removes surrounding blanks (space, tab, CR, LF), then one pair of enclosing
// double quotes. szDst may be null or szSrc (in place). Result length or -1.
int VLIBCStrTrimSpace(char *szSrc, char *szDst);
// Removes surrounding characters of szSet (null: " \t\n\r"), no quote handling.
int VLIBCStrTrim(char *szSrc, char *szDst, const char *szSet);
// 1 when the two texts are equal ignoring the case of ASCII letters, else 0
// (also for a null argument). Locale-independent on purpose: configuration
// words ("yes", "Yes") are ASCII, and no answer may depend on the locale.
int VLIBCStrAsciiCaseEqual(const char *szA, const char *szB);

// The appliance's model description: the factory defaults, and the settings
// of this appliance laid over them.
#define VLIB_DEFAULTS_INFO_CONF "/etc.defaults/vexainfo.conf"
#define VLIB_INFO_CONF "/etc/vexainfo.conf"
// Case-insensitive comparison by Unicode full case mapping: -1, 0, 1; -2 on
// failure.
int VLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB);
// Upper-cases UTF-8 text. The result is copied only when its length is below
// cbDst (else szDst becomes ""); returns the result length either way, -1 on
// failure.
int VLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst);

// ---------------------------------------------------------------------------
// String lists and hashes: single heap blocks owning copies of their strings.
// ---------------------------------------------------------------------------

#define SZLIST_UNSORTED 0
#define SZLIST_SORTED 1
#define SZLIST_SORTED_CASE 16
#define SZLIST_OR_NEW 0x1000

// One block: this header, the item array growing upward, and the string pool
// filling the block downward from its end. The block's last byte is the
// shared empty string used for placeholder items.
struct VLIBSzList {
    int cbSize;         // total size of the block in bytes
    int nItem;          // number of items
    int cbFree;         // free bytes between the item array and the pool
    int nSortMode;      // SZLIST_UNSORTED, SZLIST_SORTED or SZLIST_SORTED_CASE
    char *pPoolStart;   // lowest pool byte in use
    char *szEmpty;      // the block's last byte, always NUL
    char *pszItem[];    // nItem item pointers
};
typedef struct VLIBSzList VLIBSzList;
static_assert(sizeof(VLIBSzList) == 32, "list header layout");

struct VLIBSzHashSlot {
    char *szKey;    // null with szValue set: deleted; both null: empty
    char *szValue;
};

// One block: this header, nSlot slots, then cbPool pool bytes filling upward.
struct VLIBSzHash {
    int cbPool;                      // pool size in bytes
    int cbPoolFree;                  // free pool bytes
    int nSlot;                       // number of slots (31, 119, 471, ...)
    int nItem;                       // number of live keys
    char *pPoolNext;                 // next free pool byte
    struct VLIBSzHashSlot rgSlot[];  // open-addressing table
};
typedef struct VLIBSzHash VLIBSzHash;
static_assert(sizeof(VLIBSzHash) == 24, "hash header layout");

// A new empty unsorted list in a block of cbSize bytes (512 at least), for the
// caller to free with VLIBCSzListFree. Null with 0x0200.
VLIBSzList *VLIBCSzListAlloc(int cbSize);
// Frees the block and the strings in it; null is allowed.
void VLIBCSzListFree(VLIBSzList *pList);
// Empties the list (items and pool), keeping its block size and sort mode; null
// is ignored.
void VLIBCSzListClear(VLIBSzList *pList);
// Item idx, owned by the list ("" for a placeholder). Null with 0x0D00 (null
// list or index out of range).
const char *VLIBCSzListGet(const VLIBSzList *pList, int idx);
// Copies sz in at idx, filling a gap past the end with placeholders (""); a
// sorted list ignores idx and places the copy by its order (before an equal
// item). The index taken, or -1 with 0x0D00 (null argument, idx < 0) or 0x0200
// (list unchanged). Growth reallocates the block, so *ppList may change; sz
// may be an item of the list itself.
int VLIBCSzListInsert(VLIBSzList **ppList, int idx, const char *sz);
// VLIBCSzListInsert at the end or at the front (a sorted list still places by
// its order).
int VLIBCSzListPush(VLIBSzList **ppList, const char *sz);
int VLIBCSzListPushFront(VLIBSzList **ppList, const char *sz);
// Takes item idx (the first, the last) out of the list and returns it. Only
// the slot is freed: the string stays readable until the list grows (an
// insert that needs room, VLIBCSzListExpand), is cleared or freed. Null with
// 0x0D00 (null list, index out of range, empty list).
const char *VLIBCSzListRemove(VLIBSzList *pList, int idx);
const char *VLIBCSzListRemoveFirst(VLIBSzList *pList);
const char *VLIBCSzListRemoveLast(VLIBSzList *pList);
// Index of an item equal to sz byte for byte: binary search in a byte-sorted
// list, else the first match (placeholders never match). -1 when absent, with
// nothing recorded; -1 with 0x0D00 for a null argument or a list kept in case
// order.
int VLIBCSzListFind(const VLIBSzList *pList, const char *sz);
// The same ignoring case by Unicode full case mapping ("STRASSE" finds
// "Straße"), refusing (0x0D00) a list kept in byte order. Text the case mapping
// cannot handle (not UTF-8) is never found.
int VLIBCSzListCaseFind(const VLIBSzList *pList, const char *sz);
// Joins the items with szSep (placeholders as "") into szBuf. The text length,
// or -1 with 0x0D00 (null argument, cbBuf < 1) or 0xBF00 when the text and its
// NUL do not fit (szBuf then holds the whole items that fitted).
int VLIBCSzListDump2Str(const VLIBSzList *pList, const char *szSep, char *szBuf, int cbBuf);
// Sets the list's mode. When the order it asks for (SZLIST_SORTED: bytes, and
// this bit wins; else SZLIST_SORTED_CASE) is not the list's current order, the
// items are sorted (stable, placeholders dropped); SZLIST_UNSORTED moves
// nothing. Records 0x0D00 (null list) or 0x0200 (order and mode unchanged).
void VLIBCSzListSort(VLIBSzList *pList, int mode);
// Drops the placeholder items, keeping the others' order; the block keeps its
// size. Records 0x0D00 for a null list.
void VLIBCSzListCompact(VLIBSzList *pList);
// Moves the list into a new block of twice the size (removed strings dropped)
// and frees the old one: use the returned list. Null with 0x0D00 (null list) or
// 0x0200 (the old list stays valid).
VLIBSzList *VLIBCSzListExpand(VLIBSzList *pList);
// Union: the items of *ppFirst and each string of pSecond that the first list
// did not hold before the call (repeats within pSecond all come), placeholders
// dropped; compared by bytes, or ignoring case when either list is in case
// order. Option 0: into *ppFirst (may be reallocated; a sorted one keeps its
// order), which is returned, and may hold part of the union after a failure.
// SZLIST_OR_NEW: a new list for the caller to free, sorted only when both are.
// Null with 0x0D00 (null argument, lists sorted in different orders) or 0x0200.
VLIBSzList *VLIBCSzListOr(VLIBSzList **ppFirst, const VLIBSzList *pSecond, int option);

// A new empty hash of 31 slots and a pool of cbPool bytes (512 at least), for
// the caller to free with VLIBCSzHashFree. Null with 0x0200.
VLIBSzHash *VLIBCSzHashAlloc(int cbPool);
// Frees the block with every key and value; null is allowed.
void VLIBCSzHashFree(VLIBSzHash *pHash);
// Stores copies of szKey and szValue; a new value no longer than the key's old
// one is written over it in place. The key's slot index, or -1 with 0x0D00
// (null argument) or 0x0200 (hash unchanged). Growth reallocates the block, so
// *ppHash may change and earlier value pointers die; szKey and szValue may
// point into the hash itself.
int VLIBCSzHashSetValue(VLIBSzHash **ppHash, const char *szKey, const char *szValue);
// The key's value, owned by the hash (valid until it grows or is freed). Null
// when absent, with nothing recorded; null with 0x0D00 for a null argument.
const char *VLIBCSzHashGetValue(const VLIBSzHash *pHash, const char *szKey);
// Removes the key and returns its value, still readable until the hash grows
// or is freed. Null when absent (nothing recorded), or with 0x0D00.
const char *VLIBCSzHashRemoveKey(VLIBSzHash *pHash, const char *szKey);
// Appends every key to *ppList (may be reallocated) in slot order, not in the
// order of insertion; ppList null only counts. The key count, or -1 with 0x0D00
// (null hash) or the append's code (keys appended so far stay).
int VLIBCSzHashEnumKey(const VLIBSzHash *pHash, VLIBSzList **ppList);

// ---------------------------------------------------------------------------
// Key-value configuration files (key="value" lines, # and ; comments)
// ---------------------------------------------------------------------------

// VLIBCFileEnumDir flags (the rest are passed on to VLIBCFileLineMatch).
#define VLIB_ENUM_DIR 0x40
#define VLIB_ENUM_REG 0x80
#define VLIB_MATCH_PREFIX 0x02
#define VLIB_MATCH_SUFFIX 0x04
#define VLIB_MATCH_CASE_INSENSITIVE 0x400

// Copies szKey's value into szBuf. Keys and values are trimmed of blanks and
// one pair of double quotes; the first line defining the key decides, so a
// bare "key" or "key=" there means absent; flags & 1 takes the last line with
// a value instead. The value length + 1 (szBuf null with cbBuf 0 asks for it),
// 0 when absent (0x2000; a directory reads as empty), -1 with 0x0D00, 0x0900
// (open), 0x0100 (szBuf too small, left untouched), 0x0200 or 0x0A00 (read).
int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags);
// Sets szKey by an atomic rewrite (temporary file beside szPath, fsync, owner
// and mode kept, rename): the first defining line is replaced with its key text
// kept as written, later ones are dropped, a missing key is appended and a
// missing file created (0666 less the umask). szFormat (null: "%s=%s\n") takes
// the key and the value. 1 (not 0) on success; -1 with 0x0D00 (also a key the
// reader would not find again: empty, changed by the reader's normalisation,
// holding "=" or a line feed, starting with "#" or ";"; or a value holding a
// line feed), 0x0900 (open, create, a directory, a FIFO or device), 0x2700,
// 0x0B00, 0x0200 or 0x2800, the file untouched. A symbolic link at szPath that
// another user may have planted (in a directory others can write) is never
// read through: it is replaced by a new file as a missing file would be.
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);
// 1 when szKey's value (read as VLIBCFileGetKeyValue does) equals szWord
// ignoring ASCII case, resultIfAbsent when the key has no value, else 0: also
// on any failure, a missing file or a value of 512 bytes or more included
// (0x0D00 for a null argument).
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szWord,
                           int resultIfAbsent);
// Appends the names of the "[name]" lines (first byte '[', last non-blank ']';
// the name runs to the last ']') to *ppList (may be reallocated), in file
// order, repeats kept. The list's item count, earlier items included; -1 with
// 0x0D00, 0x0900 (open), 0x0100 (a header of 1024 bytes or more), 0x0200 or the
// append's code.
int VLIBCFileEnumSection(const char *szPath, VLIBSzList **ppList);
// Appends the file's lines unchanged (line feed included) to *ppList (may be
// reallocated); a line longer than 1023 bytes arrives as several items. 0, or
// -1 with 0x0D00, 0x0900 (open), 0x0A00 (read, a directory included) or the
// append's code; items appended before a failure stay.
int VLIBCFileReadLines(const char *szPath, VLIBSzList **ppList);
// Appends to *ppList (may be reallocated) the names of szDir's directories and
// regular files (links followed; VLIB_ENUM_DIR and/or VLIB_ENUM_REG choose,
// neither means both) in directory order; with szPattern, only names that
// VLIBCFileLineMatch accepts with flags, so never a name starting with '#' or
// ';'. The list's item count, earlier items included; -1 with 0x0D00 or 0x0900.
int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBSzList **ppList, int flags);
// 1 when szLine holds szPattern: at its start with VLIB_MATCH_PREFIX (which
// wins), at its end (up to its last line feed) with VLIB_MATCH_SUFFIX, anywhere
// otherwise; VLIB_MATCH_CASE_INSENSITIVE compares Unicode upper-cased texts. A
// comment line ('#' or ';' first) never matches. Else 0, also on failure
// (0x0D00, 0x0200, 0x8000 for text that is not UTF-8).
int VLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags);
// 1 when the line (not a comment) defines szKey as VLIBCFileGetKeyValue reads
// keys, else 0 (0x0D00 for a null argument). Cuts szLine in place, match or
// not: a line with '=' ends before the '=' that ends its key text.
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);
// Pairs split at the first szDelim character (leading ones skipped, key and
// value trimmed as above, lines without a delimiter or key skipped; "key="
// gives "", unlike VLIBCFileGetKeyValue) into *ppHash (may be reallocated):
// the keys of pKeys, first occurrence each, or with pKeys null every pair, the
// last one winning. The hash's item count, earlier keys included; -1 with
// 0x0D00, 0x0900, 0x0200, 0x0A00 (read) or the list or hash code.
int VLIBCFileGetKeys(const char *szPath, const VLIBSzList *pKeys, VLIBSzHash **ppHash,
                     const char *szDelim);
// Every line but comments split at its first '=' into *ppHash (may be
// reallocated), the last pair winning; lines without '=', or with an empty key
// (a leading '='), are skipped. The hash's item count, earlier keys included;
// -1 with 0x0D00, 0x0900, 0x0200, 0x0A00 (read) or the hash code.
int VLIBCFileGetPair(const char *szPath, VLIBSzHash **ppHash);
// Sets the keys of pSet and deletes those of pDelete (may be null) in one
// rewrite like VLIBCFileSetKeyValue's (szFormat alike), but writes keys
// normalised: a key's first line is replaced, its later lines and every line
// of a deleted key dropped, the rest of pSet appended in slot order; keys found
// leave pSet and pDelete once the file is in place (a failed call leaves both
// as they were). Keys and values of pSet are checked as VLIBCFileSetKeyValue
// checks its own. The count of lines replaced, dropped and appended, or
// -1 with VLIBCFileSetKeyValue's codes. A new file: mode 0644, the real ids.
int VLIBCFileSetKeys(const char *szPath, VLIBSzHash *pSet, VLIBSzHash *pDelete,
                     const char *szFormat);

// ---------------------------------------------------------------------------
// Lock files under "/run/vexasdk/lock" (per-thread table, reference counted)
// ---------------------------------------------------------------------------

#define VLIB_LOCK_DIR "/run/vexasdk/lock"
#define VLIB_LOCK_TABLE_SIZE 28

// Lock kinds in the low four bits of a request (flock operations).
#define VLIB_LOCK_SH 1
#define VLIB_LOCK_EX 2
#define VLIB_LOCK_NB 4

#define VLIB_LOCK_VEXAINFO 0x800u
#define VLIB_LOCK_PW 0x10u
#define VLIB_LOCK_GR 0x20u
#define VLIB_LOCK_RC 0x80u
#define VLIB_LOCK_HOST 0x100u
#define VLIB_LOCK_SMB 0x40u
#define VLIB_LOCK_EXPORTS 0x200u
#define VLIB_LOCK_NW 0x400u
#define VLIB_LOCK_APPLE 0x1000u
#define VLIB_LOCK_SNMP 0x2000u
#define VLIB_LOCK_WIN 0x4000u
#define VLIB_LOCK_TAPEBKP 0x8000u
#define VLIB_LOCK_CONNECT 0x10000u
#define VLIB_LOCK_USBIDMAP 0x20000u
#define VLIB_LOCK_DUSERUID 0x40000u
#define VLIB_LOCK_DUSERGID 0x80000u
#define VLIB_LOCK_FSTAB 0x100000u
#define VLIB_LOCK_HOTSWAP 0x200000u
#define VLIB_LOCK_SPACE 0x400000u
#define VLIB_LOCK_TTYS1 0x800000u
#define VLIB_LOCK_SRVMGR 0x1000000u
#define VLIB_LOCK_VEXAMOUNT 0x2000000u
#define VLIB_LOCK_LUNBKPTASK 0x4000000u
#define VLIB_LOCK_LUNBKP_ENV 0x8000000u
#define VLIB_LOCK_PKG 0x10000000u
#define VLIB_LOCK_FTP_CURRLOG 0x20000000u
#define VLIB_LOCK_SSHD_REFERNCE 0x40000000u
#define VLIB_LOCK_SFTP_CURRLOG 0x80000000u

struct VLIBFileLockEntry {
    int fd;              // open handle, -1 when not held
    const char *szPath;  // full path of the lock file
    unsigned int bit;    // mask bit; 0 ends the table
    int nRef;            // reference count
    int kind;            // lock kind last taken (low four bits of the request)
};
typedef struct VLIBFileLockEntry VLIBFileLockEntry;

// The calling thread's table: VLIB_LOCK_TABLE_SIZE entries and a terminator.
VLIBFileLockEntry *VLIBCFileLockTableGet(void);
// Creates each missing lock file (mode 0444; an existing one is left as it
// is) in VLIB_LOCK_DIR, which must exist. 0, or -1 with 0x0900 when one cannot
// be created (no directory, a directory in its place).
int VLIBCFileLockCheckDir(void);
// Takes every file of mask's bits, in the order of the VLIB_LOCK_* list above,
// with the kind in its low four bits (VLIB_LOCK_SH or _EX, optionally | _NB):
// all or none. A file this thread holds only gains a reference and keeps its
// first kind, even for an exclusive request (only a non-blocking shared hold
// refuses a non-blocking exclusive one). timeoutSec: 0 one attempt, -1
// forever, > 0 seconds of retries 50 ms apart; a blocking kind waits in flock,
// unbounded. 0, or -1 with 0x0D00 (kind, timeout), 0x0900 (lock file), 0x0400.
int VLIBCFileLock(unsigned int mask, int timeoutSec);
// Drops one reference on each file of mask this thread holds (the others are
// ignored); the last one unlocks and closes it. 0, or -1 with 0x0500 when an
// unlock failed (the file is closed all the same).
int VLIBCFileUnlock(unsigned int mask);
// Child side of a fork: closes the table's handles without releasing the
// locks (the parent still holds them) and zeroes counts and kinds.
int VLIBCFileLockChildRelease(void);

// ---------------------------------------------------------------------------
// Process execution (no shell: programs by path with an argument vector)
// ---------------------------------------------------------------------------

#define FORK_NULL_STDIO 0x01
#define FORK_CLOSE_LOCKS 0x02
#define FORK_CLOSE_FDS 0x04
#define FORK_CLEAR_ENV 0x08
#define FORK_CHDIR_ROOT 0x10
#define FORK_SETSID 0x20
#define FORK_DETACH 0x40
#define FORK_RESET_PRIORITY 0x80
#define EXEC_OWNER_CREDENTIALS 0x100

// The flag sets the tool launches programs with: everything but closing the
// descriptors from 3 and detaching, and the same without changing to "/" for
// arguments relative to the working dir.
#define VLIB_EXEC_FLAGS_STD 0xBB
#define VLIB_EXEC_FLAGS_KEEP_CWD 0xAB

// fork after flushing every stdio stream; the child then applies flags in
// this order: priority reset, environment cut to PATH, lock handles closed,
// stdio on "/dev/null", descriptors from 3 closed, detach (the caller goes on
// as a grandchild), setsid, chdir "/". Parent: the child's id; with FORK_DETACH
// 1 instead (not an id) when the intermediate child exited 0 or was reaped
// elsewhere. Child: 0. -1 with 0x9700 when a fork failed.
int VLIBCProcFork(int flags);
// fork after flushing every stdio stream, with the child's standard streams on
// "/dev/null". Parent: the child's id; child: 0; -1 with 0x9700.
int VLIBCProcForkCloseIO(void);
// Runs szPath with the arguments up to a null pointer (element 0: szPath) in a
// child prepared by flags (FORK_*; EXEC_OWNER_CREDENTIALS: the ids and groups
// of the file's owner) and waits, SIGCHLD kept from discarding the status. The
// exit status, 255 also when the program could not be started; 0 at once with
// FORK_DETACH, and 0 as well when the status was collected elsewhere. -1 with
// 0x0D00, 0x0200 or 0x2A00 (fork or wait failed, killed by a signal).
int VLIBCExecl(const char *szPath, int flags, ...);
// VLIBCExecl with VLIB_EXEC_FLAGS_STD and a1..a4 up to the first null one.
int VLIBCExec(const char *szPath, const char *a1, const char *a2, const char *a3,
              const char *a4);
// Runs szPath with the whole vector argv (element 0 included) and only its
// standard streams prepared, on "/dev/null". blWait: the exit status (255 when
// it could not be started), or -1 with 0x2A00 (killed by a signal, not
// waitable); else detached, 0. -1 with 0x0D00 (null argument) or 0x2A00 (fork).
int VLIBCExecv(const char *szPath, char *const argv[], int blWait);
// VLIBCPopenv with the vector {szPath, the arguments up to a null pointer}
// (0x0200 also when it cannot be built).
FILE *VLIBCPopen(const char *szPath, const char *szMode, ...);
// Starts szPath with the vector argv (element 0 included) on a pipe, returned
// as a stream to close with VLIBCPclose: mode "r" reads its output ("B" adds
// its errors, "E" takes only its errors), "w" feeds its input; its other
// standard streams are on "/dev/null". "p": run as the file's owner. Without
// "e" the stream is not close-on-exec: programs started later by other means
// inherit it. A program that cannot start exits 127. Null with 0x0D00
// (argument, mode), 0x8100 (pipe), 0x0200, 0x9700 (fork) or 0x0900 (stream).
FILE *VLIBCPopenv(const char *szPath, const char *szMode, char *const argv[]);
// Closes a pipe stream and waits for its program: the raw wait status. Under
// an ignored SIGCHLD (or SA_NOCLDWAIT) the kernel reaps the program itself,
// the wait finds no child, and the result is 0 as if it had exited 0; unlike
// VLIBCExecl nothing restores SIGCHLD here, so callers that judge a piped
// program by its status must not run with SIGCHLD ignored (the tool restores
// the default disposition at start).
int VLIBCPclose(FILE *fp);
// fgets, tried up to three times while a signal interrupts it; errno is left
// as it was. szBuf, or null at the end of input or on failure (0x0D00 for bad
// arguments, nothing recorded otherwise).
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
// write, tried up to three times while a signal interrupts it; a partial write
// is returned as it is and errno left as it was. Bytes written, or -1 with
// 0x0D00 (null buffer, cb 0, fd < 0) or 0x0B00.
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb);

// Pid files: a decimal process id and a line feed.
// The id in szPath (digits, then only blanks), 0 for any other content or a
// read error; -1 with 0x0D00 (null path) or 0x0900 (cannot be opened).
int VLIBCProcPidFileRead(const char *szPath);
// Sends sig (0 up to NSIG - 1) to the process named in szPath. 0, or -1 with
// 0x0D00 (argument), 0x0900 (no positive id in the file) or 0x8100 (kill).
int VLIBCProcSignalByPidFile(const char *szPath, int sig);
// 1 when the process named in szPath exists and this process may signal it,
// else 0: unlike VLIBCProcAlive, one it may not signal counts as gone.
int VLIBCProcAliveByPidFile(const char *szPath);
// 1 when process pid exists, even where it may not be signalled (a zombie
// included), 0 for pid <= 0 or no such process. Nothing is recorded.
int VLIBCProcAlive(pid_t pid);

#endif  // VLIBC_H
