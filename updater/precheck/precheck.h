// The compatibility precheck (-p): the reason file the user interface shows
// before an update, from the patch's strings file.
#ifndef UPDATER_PRECHECK_PRECHECK_H
#define UPDATER_PRECHECK_PRECHECK_H

#include <stddef.h>
#include "common/version.h"

#define UPDT_REASON_FILE "/tmp/customized_reason"

// The -p mode: writes the reason file from the patch's strings file (tool
// directory of szToolPath, szLanguage). 0 nothing to report (or the passive
// node of a high-availability pair), 62 a reason was written or the check
// failed.
int PrecheckUpdate(void);
// Whether some internal data volume has more than twice the patch's package
// size free (or there is no internal volume): 0; -1 otherwise or when the
// volumes cannot be listed.
int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *pPatch);
// Fills a patch text's one "%s" (its first) with szValue into szOut, cut to
// cbOut - 1 characters. The template is never a format: every other byte,
// "%" included, is copied as it is.
void UPDTSubstituteTemplate(const char *szTemplate, const char *szValue, char *szOut, size_t cbOut);
// Replaces line feeds by blanks in place: a reason-file value is one line.
void UPDTReasonOneLine(char *szText);

#endif  // UPDATER_PRECHECK_PRECHECK_H
