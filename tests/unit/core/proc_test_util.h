// Helpers shared by the process tests (proc_*_test.cpp).
#ifndef TESTS_UNIT_CORE_PROC_TEST_UTIL_H
#define TESTS_UNIT_CORE_PROC_TEST_UTIL_H

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

namespace proctest {

// Retries waitpid while it is interrupted by a signal. A normal exit gives the child's exit code,
// and death by a signal gives 128 plus the signal number, so a child killed by signal 9 gives 137.
inline int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Reads in 512-byte chunks until fread returns 0, which happens at end of stream or on a read
// error. Every byte read before that point is kept.
inline std::string ReadStream(FILE *fp)
{
    std::string text;
    char buf[512];
    size_t cb;
    while ((cb = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, cb);
    return text;
}

}  // namespace proctest

#endif  // TESTS_UNIT_CORE_PROC_TEST_UTIL_H
