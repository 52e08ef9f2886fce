// Status reporting: the progress file, the message file and the update log
// the update service and the user interface read, and the logged command
// and unmount helpers.
#ifndef UPDATER_COMMON_REPORT_H
#define UPDATER_COMMON_REPORT_H


#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/vexaupdate.log"

void UPDTLog(const char *szText);
int UPDTSetProgress(char letter, int value);
// Sets "extramsg" in the message file: the one line the user interface
// shows for a refusal. A failure is only logged.
void UPDTSetMessage(const char *szText);
int UPDTWriteLockedFile(const char *szPath, const char *szText, int blWait);
int UPDTExecute(const char *szCmd);
int UPDTUmount(const char *szMountPoint);

#endif  // UPDATER_COMMON_REPORT_H
