// The simulator's helper children (an appliance's holder, its disk
// recorder): a forked process that serves requests on a control socket
// (SOCK_SEQPACKET: one message a request, one an answer) until its owner
// says "quit" or goes away. One handshake for all of them: the child says
// "ready" (or why not) once it serves, answers each request with "ok" or
// "error: <why>", and is told to quit, waited for, and killed only when it
// does not end in time.
#ifndef APPLSIM_HOST_HELPER_CHILD_H
#define APPLSIM_HOST_HELPER_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "host/host.h"

namespace applsim {
namespace detail {

// The messages every helper child speaks; requests of its own come beside.
inline const char kMsgReady[] = "ready";    // child: serving ("ready <detail>")
inline const char kMsgError[] = "error: ";  // child: could not start, or a request failed
inline const char kMsgOk[] = "ok";          // child: a request done ("ok <detail>")
inline const char kMsgQuit[] = "quit";      // owner: end now

// One message to the other side (a side that is gone is no error).
void Tell(int ctl, const std::string &msg);

class HelperChild {
public:
    // `name` says who it is in errors ("the disk recorder").
    explicit HelperChild(std::string name) : name_(std::move(name)) {}
    // Forks the child, which runs `main` with its end of the control socket
    // and never returns from it.
    void Start(const std::function<void(int ctl)> &main);
    // Waits for the child's first message, up to `timeoutMs` (-1: as long
    // as it lives); returns what follows "ready ". Throws with `late` when
    // the time ran out, with `died` when the child ended first, and with
    // its message when it could not start.
    std::string WaitReady(int timeoutMs, const std::string &late, const std::string &died);
    // One request and its answer; throws when the child is gone or answered
    // with an error.
    std::string Ask(const std::string &request) const;
    // Quit, wait up to `waitMs`, then kill; reaps the child either way.
    void Stop(int waitMs) noexcept;
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }
    bool Connected() const { return ctl_.ok(); }

private:
    std::string name_;
    pid_t pid_ = -1;
    Fd ctl_;
};

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_HOST_HELPER_CHILD_H
