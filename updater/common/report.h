// Status reporting: the progress file, the message file and the update log
// that the update service and the user interface read. Nothing here can stop
// an update: a record or line that cannot be written is lost, never an error
// that ends the run.
#ifndef UPDATER_COMMON_REPORT_H
#define UPDATER_COMMON_REPORT_H

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/vexaupdate.log"

// Appends one line to the update log: the local time ("%Y/%m/%d %H:%M:%S",
// empty when it cannot be had), a tab, then szText; the log is created when
// missing and flushed to its disk. No result: a null szText writes nothing,
// and a line that cannot be written is dropped without a word.
void UPDTLog(const char *szText);
// Writes the progress record "<letter>:<value>:" followed by six blanks over
// the start of the progress file (a value above 100 is written as 100),
// through UPDTWriteLockedFile waiting for the lock. Returns what that gives:
// 0 when the record is written, else -1, -2 or -3 as there.
int UPDTSetProgress(char letter, int value);
// Sets "extramsg" in the message file: the one line the user interface
// shows for a refusal, written as extramsg="<szText>" by an atomic rewrite
// that keeps the file's other keys. A failure is only logged.
void UPDTSetMessage(const char *szText);
// Writes szText over the start of szPath under an exclusive lock (flock),
// never truncating: whatever the file holds past the text stays in place,
// since the reader relies on it. Only a regular file with one link is
// written; anything else at szPath (a link, a FIFO, a directory, a file with
// a second name) is taken away and a new file (0666 less the umask) made in
// its place. A lock held by another is tried for again up to 20 times, 337
// microseconds apart, when blWait is non-zero; with 0 it is tried once. The
// lock is given back before the return; nothing is synced. Returns
//   0  the whole text written;
//  -1  a null argument, or the file could not be opened or made;
//  -2  the lock could not be had (nothing written);
//  -3  a write failed: the start of the text may be written, the rest not.
int UPDTWriteLockedFile(const char *szPath, const char *szText, int blWait);

#endif  // UPDATER_COMMON_REPORT_H
