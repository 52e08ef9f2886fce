// Failing one system call in a test body: the fault a test cannot bring
// about through the appliance's programs or its files (a directory that
// cannot be opened once a rename is done, a file that vanishes between two
// looks at it), injected with a seccomp filter in the process that runs the
// code under test.
#ifndef SYSCALL_FAULT_H
#define SYSCALL_FAULT_H

#include <functional>

namespace appltest {

// Makes every later call of system call `nr` in the calling process fail
// with `err`; with argIndex 0..5, only the calls whose argument argIndex has
// argValue in its low 32 bits (an open's flags, say). The filter cannot be
// taken off and is inherited by children, programs they start included: run
// it in a process of its own (see WithFailingSystemCall). true when set.
bool FailSystemCall(long nr, int err, int argIndex = -1, unsigned int argValue = 0);

// Runs `body` in a forked child of the calling process with the system call
// failing as FailSystemCall sets it; the child's result (0..254), or -1 when
// the filter could not be set or the child did not end normally.
int WithFailingSystemCall(long nr, int err, int argIndex, unsigned int argValue,
                          const std::function<int()> &body);

}  // namespace appltest

#endif  // SYSCALL_FAULT_H
