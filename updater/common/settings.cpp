// The run settings' and mode flags' storage and start values (see settings.h).
#include "common/settings.h"

char szUpgradeVolume[32] = "/volume1";
char szPatchDir[256] = "";
char szLanguage[8] = "enu";
char szToolPath[1024] = "";
bool blGroupUpdate = false;
bool blEmmcBoot = false;
bool blNoInitrd = false;
UPDTModeFlags stModeFlags = {};
