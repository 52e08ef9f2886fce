// Seccomp filters that fail one system call, for test bodies.
#include "syscall_fault.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace appltest {

bool FailSystemCall(long nr, int err, int argIndex, unsigned int argValue)
{
    // Only argument slots 0 to 5 exist in seccomp_data; a negative argIndex means the filter
    // matches on the call number alone.
    if (argIndex > 5) return false;
    // The filter allows calls made under any other architecture, whose call numbers differ, before
    // it loads the call number.
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    // On a number mismatch, each branch jumps straight to the final allow; the argument branch
    // skips three instructions: the load, the compare and the errno return.
    if (argIndex < 0) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)nr, 0, 1));
    } else {
        // The low word of a 64-bit argument comes first on this machine.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)nr, 0, 3));
        // Loads 32 bits at args plus 8 times argIndex, e.g. argIndex 1 reads args+8.
        prog.push_back(
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                     (unsigned int)(offsetof(struct seccomp_data, args) + 8 * argIndex)));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argValue, 0, 1));
    }
    // The kernel hands back only the low 16 bits of err, as errno.
    prog.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned int)err & SECCOMP_RET_DATA)));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    struct sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
    // Without no_new_privs, an unprivileged process cannot install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

int WithFailingSystemCall(long nr, int err, int argIndex, unsigned int argValue,
                          const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!FailSystemCall(nr, err, argIndex, argValue)) _exit(255);
        // Exit 255 marks a filter that was not set; a body returning 255 (or 511, masked to 255)
        // also comes back as -1.
        _exit(body() & 0xff);
    }
    int status = 0;
    // Waiting is retried when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

}  // namespace appltest
