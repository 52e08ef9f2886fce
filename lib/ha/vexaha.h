// High-availability queries the update tool needs: whether high availability
// runs on this appliance and whether this node is the active one.
#ifndef VEXAHA_H
#define VEXAHA_H

#include "vlibc.h"

// ---- high-availability state ----
// (declarations added with their implementation)

#endif  // VEXAHA_H
