// Appliance library: system facts and kernel values, volumes and file
// systems, boot partition access. Each section below belongs to one family of
// source files under lib/sdk/<family>/.
#ifndef VEXASDK_H
#define VEXASDK_H

#include "vexaha.h"
#include "vlibc.h"

// ---- system facts and serial numbers (conf/) ----

// ---- volumes and file systems (volume/, fs/) ----

// ---- boot partition access (boot/, disk/) ----

#endif  // VEXASDK_H
