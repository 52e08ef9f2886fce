// The update tool's internal declarations: run settings, status reporting,
// version descriptors, the upgrade gate and the run modes.
#ifndef UPDATER_H
#define UPDATER_H

#include "vexasdk.h"

// ---- run settings and entry (updater.cpp) ----

// ---- status reporting (updater_status.cpp) ----

// ---- version descriptors (updater_util.cpp) and upgrade gate (updater_gate.cpp) ----

// ---- boot and system partition (updater_boot.cpp) ----

#endif  // UPDATER_H
