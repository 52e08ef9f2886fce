// What the whole-update tests share: a watcher that sees every progress
// record the tool writes, in order, and readers of what an update leaves on
// the boot partition, the upgrade volume and in the logs.
//
// The progress file only ever holds the last record. The watcher sits inside
// the appliance with a fanotify open-permission mark on /tmp: every write of
// a record starts with an open of the progress file, which waits until the
// watcher has read what the file holds at that moment (the record before).
// Together with the file's content at the end that is every record, none
// lost however fast they follow each other.
#ifndef UPDATE_SUPPORT_H
#define UPDATE_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "vexasdk.h"

namespace appltest {

inline const char kProgressFile[] = "/tmp/update.progress";

// Whether an environment switch of the proofs is on ("1").
inline bool EnvIs(const char *name)
{
    const char *sz = getenv(name);
    return sz && strcmp(sz, "1") == 0;
}

// "P:10:      " -> "P10"; "" for anything that is not a record.
inline std::string RecordName(const std::string &raw)
{
    appltest::ProgressRecord r = appltest::ParseProgress(raw);
    if (!r.valid) return "";
    return std::string(1, r.phase) + std::to_string(r.value);
}

class ProgressWatcher {
public:
    // onRecord runs inside the appliance, in the watcher, with each record
    // as the tool is about to replace it (the tool waits meanwhile).
    //
    // More directories may be watched: onOpen runs inside the appliance, in
    // the watcher, with the path of every file opened in them (and in /tmp)
    // while the opener waits.
    explicit ProgressWatcher(Appliance &a,
                             std::function<void(const std::string &)> onRecord = nullptr,
                             std::vector<std::string> moreDirs = {},
                             std::function<void(const std::string &)> onOpen = nullptr)
        : a_(a)
    {
        if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        const int stopRead = stop_[0], stopWrite = stop_[1], outRead = out_[0], outWrite = out_[1];
        pid_ = a.Start([=]() -> int {
            (void)close(stopWrite);
            (void)close(outRead);
            auto say = [&](const std::string &line) {
                std::string s = line + "\n";
                (void)!write(outWrite, s.data(), s.size());
            };
            int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
            std::vector<std::string> dirs = moreDirs;
            dirs.push_back("/tmp");
            for (const std::string &dir : dirs) {
                if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                             AT_FDCWD, dir.c_str()) != 0) {
                    say(std::string("E ") + dir + ": " + strerror(errno));
                    return 1;
                }
            }
            say("K");
            auto record = [&](int fd) {
                char buf[64] = {0};
                ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
                std::string raw(buf, n > 0 ? (size_t)n : 0);
                for (char &c : raw)
                    if (c == '\n') c = ' ';
                if (onRecord) onRecord(raw);
                say("R" + raw);
            };
            for (;;) {
                struct pollfd fds[2] = {{fan, POLLIN, 0}, {stopRead, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR) return 2;
                if (fds[0].revents & POLLIN) {
                    alignas(struct fanotify_event_metadata) char buf[4096];
                    ssize_t len = read(fan, buf, sizeof(buf));
                    if (len <= 0) continue;
                    auto *md = reinterpret_cast<struct fanotify_event_metadata *>(buf);
                    for (; FAN_EVENT_OK(md, len); md = FAN_EVENT_NEXT(md, len)) {
                        if (md->fd < 0) continue;
                        char link[64], path[512] = {0};
                        snprintf(link, sizeof(link), "/proc/self/fd/%d", md->fd);
                        ssize_t cch = readlink(link, path, sizeof(path) - 1);
                        if (cch > 0 && strcmp(path, kProgressFile) == 0) record(md->fd);
                        if (cch > 0 && onOpen) onOpen(path);
                        struct fanotify_response resp = {md->fd, FAN_ALLOW};
                        (void)!write(fan, &resp, sizeof(resp));
                        (void)close(md->fd);
                    }
                    continue;
                }
                if (fds[1].revents) break;
            }
            // Our own open would wait for our own answer.
            (void)close(fan);
            int fd = open(kProgressFile, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                record(fd);
                (void)close(fd);
            }
            say("END");
            return 0;
        });
        (void)close(out_[1]);
        out_[1] = -1;
        (void)close(stop_[0]);
        stop_[0] = -1;
        std::string first = ReadLine();
        if (first != "K") ADD_FAILURE() << "progress watcher did not start: " << first;
    }

    ~ProgressWatcher()
    {
        if (!stopped_) (void)Stop();
        for (int fd : {stop_[0], stop_[1], out_[0], out_[1]})
            if (fd >= 0) (void)close(fd);
    }

    // Every record written since the start, in order ("A10", "P0", ...),
    // repeats of the same record in a row counted once.
    std::vector<std::string> Stop()
    {
        stopped_ = true;
        if (stop_[1] >= 0) (void)close(stop_[1]);
        stop_[1] = -1;
        std::vector<std::string> records;
        for (std::string line = ReadLine(); line != "END" && !line.empty(); line = ReadLine()) {
            if (line[0] != 'R') continue;
            std::string name = RecordName(line.substr(1));
            if (!name.empty() && (records.empty() || records.back() != name))
                records.push_back(name);
        }
        if (pid_ > 0) (void)a_.Wait(pid_);
        pid_ = -1;
        return records;
    }

private:
    std::string ReadLine()
    {
        std::string line;
        for (;;) {
            struct pollfd p = {out_[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return line;
            char c;
            ssize_t n = read(out_[0], &c, 1);
            if (n <= 0) return line;
            if (c == '\n') return line;
            line += c;
        }
    }

    Appliance &a_;
    int stop_[2] = {-1, -1};
    int out_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool stopped_ = false;
};

// Same bytes; a difference shows sizes, not the (binary) contents.
#define EXPECT_SAME_BYTES(expected, actual, what)                                                  \
    do {                                                                                           \
        const std::string updtExpected_ = (expected), updtActual_ = (actual);                      \
        EXPECT_TRUE(updtExpected_ == updtActual_)                                                  \
            << (what) << ": " << updtExpected_.size() << " bytes expected, " << updtActual_.size() \
            << " bytes found";                                                                     \
    } while (0)

inline std::string Join(const std::vector<std::string> &v, const char *sep = " ")
{
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

inline bool HasLogRecord(const Appliance &a, const std::string &text)
{
    for (const std::string &m : appltest::UpdateLogMessages(a.UpdateLog()))
        if (m == text) return true;
    return false;
}

// Calls of a program whose arguments (argv[1..]) are exactly args.
inline int CountCalls(const Appliance &a, const std::string &program,
                      const std::vector<std::string> &args)
{
    int n = 0;
    for (const auto &argv : a.Calls(program))
        if (std::vector<std::string>(argv.begin() + 1, argv.end()) == args) ++n;
    return n;
}

// A program rule that kills (SIGKILL) the first call whose arguments hold
// every one of `contains`, the way a crash ends the run there.
inline applsim::ProgramRule KillingOnce(const std::vector<std::string> &contains)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kContains;
    rule.args = contains;
    rule.times = 1;
    rule.answer.killSignal = SIGKILL;
    return rule;
}

// A rule for the checksum program: its reading of the new kernel on the
// boot partition gives a wrong crc, for the first `times` reads (0: every
// read).
inline applsim::ProgramRule WrongKernelCrc(int times = 0)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kArgs;
    rule.args = {"-o", "3", "/tmp/bootmnt/zImage"};
    rule.times = times;
    rule.answer.out = "12345 196608 /tmp/bootmnt/zImage\n";
    return rule;
}

// The boot files an update replaces, as the boot partition holds them.
inline std::map<std::string, std::string> BootImages(const Appliance &a)
{
    std::map<std::string, std::string> files;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa", "vendor"})
        files[name] =
            a.PartitionHasFile("vexaboot2", name) ? a.PartitionFile("vexaboot2", name) : "<absent>";
    return files;
}

// The result of the checksum check of a directory, run inside (the boot
// partition is unlocked around it when szDir is the boot mount point).
inline int CheckDirInside(Appliance &a, const std::string &dir)
{
    std::string out = appltest::Inside(a, [dir]() -> std::string {
        const bool blBoot = dir == VEXA_BOOT_MOUNT_POINT;
        if (blBoot && VEXABootPartitionUnlock() != 0) return "unlock failed";
        int ret = VEXACksumCheckDir(dir.c_str());
        if (blBoot) (void)VEXABootPartitionLock();
        return std::to_string(ret);
    });
    return out == "unlock failed" ? -1000 : std::stoi(out);
}

inline std::vector<std::string> StagedNames(const Appliance &a,
                                            const std::string &volume = "/volume1")
{
    std::vector<std::string> out;
    for (const char *name :
         {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.txz",
          "VexaUpgradeVexahdpackImg.txz", "sas_fw_upgrade_tool"})
        if (a.Exists(volume + "/" + name)) out.push_back(name);
    return out;
}

// The boot lock is free and the install-flag count back where it started.
inline void ExpectBootLockFree(const Appliance &a)
{
    int sem = a.SemaphoreValue();
    EXPECT_TRUE(sem == 1 || sem == -1) << "semaphore " << sem;
    EXPECT_EQ(0, a.InstallFlagCount()) << a.InstallFlagWrites();
    for (const std::string &line : a.Mounts()) {
        EXPECT_EQ(std::string::npos, line.find(" /tmp/bootmnt ")) << line;
        EXPECT_EQ(std::string::npos, line.find(" /tmpRoot ")) << line;
    }
}

// The failure tail: its lines in syslog and the update log, its record.
inline void ExpectFailureTail(const Appliance &a, int status, char phase)
{
    const std::string text =
        "Failed to accomplish the update! (errno = " + std::to_string(status) + ")";
    EXPECT_TRUE(Logged(a, text)) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(HasLogRecord(a, text)) << a.UpdateLog();
    EXPECT_TRUE(Logged(a, "No need to reset reason for v.")) << Join(SyslogMessages(a), "\n");
    appltest::ProgressRecord r = appltest::ParseProgress(a.Progress());
    EXPECT_TRUE(r.valid) << a.Progress();
    EXPECT_EQ(phase, r.phase) << a.Progress();
    EXPECT_EQ(-status, r.value) << a.Progress();
    EXPECT_FALSE(Logged(a, "Congratulations!!"));
}

}  // namespace appltest

#endif  // UPDATE_SUPPORT_H
