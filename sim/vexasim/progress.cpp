// vexasim's progress watch: the progress file shown while the command runs,
// as a bar on a terminal and one line per change otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "progress.h"

namespace vexasim {

// What a progress record says, in words.
std::string StepName(char phase, int value)
{
    // A negative value is a failure in any phase: "P:-21" reads "failed, exit status 21". An
    // unknown phase falls through to an empty name.
    if (value < 0) return "failed, exit status " + std::to_string(-value);
    switch (phase) {
        case 'A':
            return value >= 10 ? "checks passed" : "checking whether the update may go ahead";
        case 'P':
            if (value < 10) return "flash update: starting";
            if (value < 30) return "flash update: reading the patch's boot images";
            if (value < 40) return "flash update: backing up the boot images";
            if (value < 60) return "flash update: installing the boot images";
            if (value < 70) return "flash update: verifying the boot images";
            if (value < 80) return "flash update: boot images written";
            if (value < 100) return "flash update: factory partition and BIOS";
            return "flash update: done";
        case 'C':
            if (value == 0) return "post-action: system-migration backup";
            if (value < 70) return "post-action: staging the root file system";
            if (value < 100) return "post-action: staging the extras";
            return "post-action: done";
        case 'R':
        case 'S':
            return "update complete";
    }
    return "";
}

ProgressWatch::ProgressWatch(const applsim::Appliance &a, bool on) : a_(a)
{
    // The thread captures `this`. When `on` is false no thread starts, and the destructor prints
    // nothing.
    if (on) thread_ = std::thread([this] { Loop(); });
}

ProgressWatch::~ProgressWatch()
{
    if (!thread_.joinable()) return;
    // The thread is stopped and joined before the final Show, so `last_` is never touched by two
    // threads. That last Show catches a record written after the loop's final poll.
    stop_ = true;
    thread_.join();
    Show(a_.Progress());
    if (tty_) std::printf("\n");
    std::fflush(stdout);
}

void ProgressWatch::Loop()
{
    while (!stop_) {
        Show(a_.Progress());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ProgressWatch::Show(const std::string &text)
{
    // Text shorter than four characters, text without ':' second, and repeats of the last record
    // are ignored, so each change is printed once.
    if (text.size() < 4 || text[1] != ':' || text == last_) return;
    last_ = text;
    char phase = text[0];
    int value = std::atoi(text.c_str() + 2);
    int percent = value < 0 ? 0 : value > 100 ? 100 : value;
    if (phase == 'R' || phase == 'S') percent = 100;  // its value is 0: the end record
    // One '#' per 5 percent, padded to 20 with '.'. A value of 47 gives 9 '#' and 11 '.'.
    std::string bar(static_cast<size_t>(percent / 5), '#');
    bar.resize(20, '.');
    // On a terminal, "\r" redraws the same line. Otherwise each change gets its own line.
    std::printf("%s[%c:%-4d] %s  %-60s%s", tty_ ? "\r" : "", phase, value, bar.c_str(),
                StepName(phase, value).c_str(), tty_ ? "" : "\n");
    std::fflush(stdout);
}

}  // namespace vexasim
