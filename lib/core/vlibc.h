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
// untouched). 0 when a regular file exists afterwards, -1 otherwise.
int VLIBCFileTouch(const char *szPath);
// Removes whatever is at szPath and creates a new empty file there (O_EXCL,
// O_NOFOLLOW, mode 0600) for writing. The descriptor (close-on-exec), or -1
// with 0x0D00 (no path) or 0x0900 (cannot remove or create).
int VLIBCFileCreateFresh(const char *szPath);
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

VLIBSzList *VLIBCSzListAlloc(int cbSize);
void VLIBCSzListFree(VLIBSzList *pList);
void VLIBCSzListClear(VLIBSzList *pList);
const char *VLIBCSzListGet(const VLIBSzList *pList, int idx);
int VLIBCSzListInsert(VLIBSzList **ppList, int idx, const char *sz);
int VLIBCSzListPush(VLIBSzList **ppList, const char *sz);
int VLIBCSzListPushFront(VLIBSzList **ppList, const char *sz);
const char *VLIBCSzListRemove(VLIBSzList *pList, int idx);
const char *VLIBCSzListRemoveFirst(VLIBSzList *pList);
const char *VLIBCSzListRemoveLast(VLIBSzList *pList);
int VLIBCSzListFind(const VLIBSzList *pList, const char *sz);
int VLIBCSzListCaseFind(const VLIBSzList *pList, const char *sz);
int VLIBCSzListDump2Str(const VLIBSzList *pList, const char *szSep, char *szBuf, int cbBuf);
void VLIBCSzListSort(VLIBSzList *pList, int mode);
void VLIBCSzListCompact(VLIBSzList *pList);
VLIBSzList *VLIBCSzListExpand(VLIBSzList *pList);
VLIBSzList *VLIBCSzListOr(VLIBSzList **ppFirst, const VLIBSzList *pSecond, int option);

VLIBSzHash *VLIBCSzHashAlloc(int cbPool);
void VLIBCSzHashFree(VLIBSzHash *pHash);
int VLIBCSzHashSetValue(VLIBSzHash **ppHash, const char *szKey, const char *szValue);
const char *VLIBCSzHashGetValue(const VLIBSzHash *pHash, const char *szKey);
const char *VLIBCSzHashRemoveKey(VLIBSzHash *pHash, const char *szKey);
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

int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags);
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szWord,
                           int resultIfAbsent);
int VLIBCFileEnumSection(const char *szPath, VLIBSzList **ppList);
int VLIBCFileReadLines(const char *szPath, VLIBSzList **ppList);
int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBSzList **ppList, int flags);
int VLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags);
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);
int VLIBCFileGetKeys(const char *szPath, const VLIBSzList *pKeys, VLIBSzHash **ppHash,
                     const char *szDelim);
int VLIBCFileGetPair(const char *szPath, VLIBSzHash **ppHash);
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
int VLIBCFileLockCheckDir(void);
int VLIBCFileLock(unsigned int mask, int timeoutSec);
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

// The flag sets the tool launches programs with: everything but detach, and
// the same without changing to "/" for arguments relative to the working dir.
#define VLIB_EXEC_FLAGS_STD 0xBB
#define VLIB_EXEC_FLAGS_KEEP_CWD 0xAB

int VLIBCProcFork(int flags);
int VLIBCProcForkCloseIO(void);
int VLIBCExecl(const char *szPath, int flags, ...);
int VLIBCExec(const char *szPath, const char *a1, const char *a2, const char *a3,
              const char *a4);
int VLIBCExecv(const char *szPath, char *const argv[], int blWait);
FILE *VLIBCPopen(const char *szPath, const char *szMode, ...);
FILE *VLIBCPopenv(const char *szPath, const char *szMode, char *const argv[]);
// Closes a pipe stream and waits for its program: the raw wait status. Under
// an ignored SIGCHLD (or SA_NOCLDWAIT) the kernel reaps the program itself,
// the wait finds no child, and the result is 0 as if it had exited 0; unlike
// VLIBCExecl nothing restores SIGCHLD here, so callers that judge a piped
// program by its status must not run with SIGCHLD ignored (the tool restores
// the default disposition at start).
int VLIBCPclose(FILE *fp);
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb);

// Pid files: a decimal process id and a line feed.
int VLIBCProcPidFileRead(const char *szPath);
int VLIBCProcSignalByPidFile(const char *szPath, int sig);
int VLIBCProcAliveByPidFile(const char *szPath);
int VLIBCProcAlive(pid_t pid);

#endif  // VLIBC_H
