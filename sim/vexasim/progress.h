// vexasim's progress watch.
#ifndef APPLSIM_VEXASIM_PROGRESS_H
#define APPLSIM_VEXASIM_PROGRESS_H

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "vexasim.h"

namespace vexasim {

// Shows the progress file while a command runs (from its construction to
// its end), when `on`: a bar on a terminal, one line per change otherwise.
class ProgressWatch {
public:
    ProgressWatch(const applsim::Appliance &a, bool on);
    ~ProgressWatch();

private:
    void Loop();
    void Show(const std::string &text);

    const applsim::Appliance &a_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string last_;
    bool tty_ = ::isatty(STDOUT_FILENO) == 1;
};

}  // namespace vexasim

#endif  // APPLSIM_VEXASIM_PROGRESS_H
