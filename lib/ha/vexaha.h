// High-availability queries the update tool needs: whether high availability
// runs on this appliance and whether this node is the active one.
#ifndef VEXAHA_H
#define VEXAHA_H

#include "vlibc.h"

// ---- high-availability state ----

// 1 while high availability is running on this appliance, else 0. Only the
// negative answer is remembered, in "/tmp/.ha.not.running".
int HAIsRunning(void);
// 1 on the active node of a running high-availability pair, else 0.
int VEXAHAIsActive(void);

#endif  // VEXAHA_H
