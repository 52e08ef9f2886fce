// The update tool's internal declarations: run settings, status reporting,
// version descriptors, the upgrade gate and the run modes.
#ifndef UPDATER_H
#define UPDATER_H

#include "vexasdk.h"

// ---- run settings and entry (updater.cpp) ----

// ---- status reporting (updater_status.cpp) ----

// ---- version descriptors (updater_util.cpp) and upgrade gate (updater_gate.cpp) ----

// ---- boot and system partition (updater_boot.cpp) ----

// The -d mode: check of the system on disk against the patch in szVolume.
// Returns the exit status of the run.
int UPDTCheckSystemOnDisk(const char *szVolume);

#endif  // UPDATER_H
