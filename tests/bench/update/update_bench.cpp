// The whole-update measurement shared by update_bench and bench_table.
//
// The peak is read from /proc/<pid>/status (VmHWM) each time the tool opens
// its progress file, the last time being its final record: a fanotify
// open-permission mark on /tmp holds the tool at each of those opens while
// its status is read.
#include "update_bench.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace updbench {

using applsim::Appliance;

using applsim::kDefaultPatchDir;

// Only differences of this value mean anything, because the steady clock's epoch is unspecified.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The measured time includes entering the appliance and starting the shell. On a nonzero exit it
// prints the command and its output and exits the whole process with status 1, so every caller
// sees only successes.
double Timed(Appliance &a, const std::string &cmd)
{
    double t0 = Now();
    applsim::RunResult r = a.Run({"/bin/sh", "-c", cmd});
    double t = Now() - t0;
    if (r.exitStatus != 0) {
        fprintf(stderr, "bench: failed (%d): %s\n%s%s", r.exitStatus, cmd.c_str(), r.out.c_str(),
                r.err.c_str());
        exit(1);
    }
    return t;
}

namespace {

// The tool's peak resident memory in KiB, sampled at each progress write.
class PeakSampler {
public:
    // The child uses two pipes. The write end of stop_ is closed to tell it to finish, and out_
    // carries first "K" for ready and then the peak as decimal text.
    explicit PeakSampler(Appliance &a) : a_(a)
    {
        if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) exit(1);
        const int stopRead = stop_[0], stopWrite = stop_[1], outRead = out_[0], outWrite = out_[1];
        pid_ = a.Start([=]() -> int {
            close(stopWrite);
            close(outRead);
            // The content class is required for permission events. With FAN_OPEN_PERM, each open
            // under /tmp blocks until this loop writes a response.
            int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
            if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                         AT_FDCWD, "/tmp") != 0)
                return 1;
            (void)!write(outWrite, "K", 1);
            long peak = 0;
            for (;;) {
                struct pollfd fds[2] = {{fan, POLLIN, 0}, {stopRead, POLLIN, 0}};
                // A failed poll, such as one interrupted by a signal, is simply retried.
                if (poll(fds, 2, -1) < 0) continue;
                // Pending events are answered before the stop pipe is checked, so a stop never
                // leaves an opener blocked.
                if (fds[0].revents & POLLIN) {
                    alignas(struct fanotify_event_metadata) char buf[4096];
                    ssize_t len = read(fan, buf, sizeof(buf));
                    auto *md = reinterpret_cast<struct fanotify_event_metadata *>(buf);
                    for (; len > 0 && FAN_EVENT_OK(md, len); md = FAN_EVENT_NEXT(md, len)) {
                        if (md->fd < 0) continue;
                        char link[64], path[256] = {0};
                        snprintf(link, sizeof(link), "/proc/self/fd/%d", md->fd);
                        // readlink does not add a terminator. The zeroed buffer and the size minus
                        // one keep the path terminated.
                        if (readlink(link, path, sizeof(path) - 1) > 0 &&
                            strcmp(path, "/tmp/update.progress") == 0) {
                            char status[64];
                            // The opener is still blocked in open while its status is read. VmHWM
                            // is a high-water mark, so the largest sample is kept, and atol skips
                            // the spaces after the colon.
                            snprintf(status, sizeof(status), "/proc/%d/status", (int)md->pid);
                            if (FILE *fp = fopen(status, "re")) {
                                char line[256];
                                while (fgets(line, sizeof(line), fp))
                                    if (strncmp(line, "VmHWM:", 6) == 0)
                                        peak = std::max(peak, atol(line + 6));
                                fclose(fp);
                            }
                        }
                        // Every event is allowed, whatever its path, because an unanswered
                        // permission event would leave the opener blocked.
                        struct fanotify_response resp = {md->fd, FAN_ALLOW};
                        (void)!write(fan, &resp, sizeof(resp));
                        close(md->fd);
                    }
                    continue;
                }
                if (fds[1].revents) break;
            }
            close(fan);
            // The peak stays 0 if the progress file was never opened.
            std::string s = std::to_string(peak);
            (void)!write(outWrite, s.data(), s.size());
            return 0;
        });
        // The parent closes its copies of the child's pipe ends, so that StopKiB's read reaches
        // end-of-file once the child finishes writing.
        close(out_[1]);
        close(stop_[0]);
        char c;
        // If fanotify setup failed, the child returns without writing "K", and the benchmark
        // exits.
        if (read(out_[0], &c, 1) != 1 || c != 'K') {
            fprintf(stderr, "bench: memory sampler did not start\n");
            exit(1);
        }
    }

    // Call this once, after the update has finished. Closing the stop write end shows up as a
    // hang-up on the child's poll. The result is 0 if nothing was sent.
    long StopKiB()
    {
        close(stop_[1]);
        std::string s;
        char buf[64];
        for (ssize_t n; (n = read(out_[0], buf, sizeof(buf))) > 0;) s.append(buf, (size_t)n);
        close(out_[0]);
        a_.Wait(pid_);
        return atol(s.c_str());
    }

private:
    Appliance &a_;
    int stop_[2] = {-1, -1};
    int out_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Rewrites each line beginning with key= as key="value" with a newline, and keeps every other line
// as it is. For example, extractsize=1 becomes extractsize="524288". If no line matches, the file
// is written back unchanged.
void SetVersionKey(Appliance &a, const std::string &key, const std::string &value)
{
    const std::string path = std::string(kDefaultPatchDir) + "/VERSION";
    std::string text = a.ReadFile(path), out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line =
            text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos + 1);
        if (line.compare(0, key.size() + 1, key + "=") == 0) line = key + "=\"" + value + "\"\n";
        out += line;
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    a.WriteFile(path, out);
}

}  // namespace

// Times each of the three steps separately, each including shell start-up. It then deletes the
// outputs so the volume is left as it was found.
Floor MeasureFloor(Appliance &a)
{
    Floor f;
    const std::string patch = kDefaultPatchDir;
    f.xz = Timed(a, "/usr/bin/xz -cd '" + patch + "/hda1.tgz' > /volume1/floor.tar");
    f.cksum = Timed(a, "cd /volume1 && /usr/bin/cksum -o 3 floor.tar > /dev/null");
    f.copy = Timed(a, "mkdir -p /volume1/floorimg && cd '" + patch +
                          "' && /bin/cp -f zImage rd.gz grub_cksum.vexa /volume1/floorimg/");
    Timed(a, "rm -rf /volume1/floor.tar /volume1/floorimg");
    return f;
}

UpdateSetup MakeUpdateAppliance(long long mib)
{
    applsim::ApplianceDesc desc;
    desc.systemPartitionMiB = mib + 128;  // room for the unpacked size and the margin
    applsim::VolumeDesc volume;
    // For example, 512 MiB gives a 2560 MiB volume.
    volume.sizeMiB = 3 * mib + 1024;
    desc.volumes = {volume};
    UpdateSetup setup;
    setup.appliance = std::make_unique<Appliance>(desc);
    Appliance &a = *setup.appliance;
    a.InstallPatchDesc(kDefaultPatchDir, applsim::PatchDesc{});

    // A quarter of the archive is random binary and the rest is base64 text. For 64 MiB, binMiB is
    // 16 and textBytes is 50331648. Then 37748736 random bytes encode to that many characters plus
    // line breaks, and head trims the result to exactly textBytes.
    const long long binMiB = mib / 4, textBytes = (mib - binMiB) * 1024 * 1024;
    Timed(a,
          "set -e; mkdir -p /volume1/benchroot/usr/lib && cd /volume1/benchroot/usr/lib && "
          "head -c " +
              std::to_string(binMiB) +
              "M /dev/urandom > lib.bin && "
              "head -c " +
              std::to_string(textBytes / 4 * 3) + " /dev/urandom | base64 -w 76 | head -c " +
              std::to_string(textBytes) +
              " > doc.txt && "
              "tar -cf /volume1/bench.tar -C /volume1/benchroot . && rm -rf /volume1/benchroot && "
              "xz -1 -T2 -c /volume1/bench.tar > '" +
              std::string(kDefaultPatchDir) +
              "/hda1.tgz' && "
              "stat -c %s /volume1/bench.tar > /volume1/bench.size && rm -f /volume1/bench.tar");
    // The unpacked size was saved by stat before the tar was deleted, and the helper file is
    // removed after it is read.
    setup.tarBytes = atoll(a.ReadFile("/volume1/bench.size").c_str());
    a.Remove("/volume1/bench.size");
    setup.compressedBytes =
        (long long)a.ReadFile(std::string(kDefaultPatchDir) + "/hda1.tgz").size();
    // The unpacked size goes to VERSION in KiB, rounded down.
    SetVersionKey(a, "extractsize", std::to_string(setup.tarBytes / 1024));
    return setup;
}

UpdateResult MeasureUpdate(Appliance &a)
{
    UpdateResult res;
    res.before = MeasureFloor(a);

    // The sampler is started before t0, so its start-up is not timed, but its held opens under
    // /tmp are.
    PeakSampler sampler(a);
    double t0 = Now();
    applsim::RunResult r = a.RunUpdater({});
    res.updateSec = Now() - t0;
    res.peakKiB = sampler.StopKiB();
    if (r.exitStatus != 0 || !a.Exists("/volume1/VexaUpgrade.tar")) {
        fprintf(stderr,
                "bench: the update did not complete with a decompressed archive (exit %d)\n",
                r.exitStatus);
        exit(1);
    }
    // Removing the output lets the second floor run on the same volume contents as the first.
    Timed(a, "rm -f /volume1/VexaUpgrade.tar");
    res.after = MeasureFloor(a);
    return res;
}

}  // namespace updbench
