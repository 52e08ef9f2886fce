// A whole update killed (SIGKILL) part-way, then run again.
//
// Where it is killed comes from an uninterrupted reference run of the same
// update on the same appliance, made first by this program: its call log
// (every program call, in order) and every write of a progress record. A
// kill point is
//   - each program call of that run, killed as the call starts, before it
//     does anything;
//   - each copy (cp) and decompression (xz) of that run, also cut short:
//     half written, then killed;
//   - each progress record of that run, killed as the tool opens the
//     progress file to write the next one (every record but the last, which
//     no write follows);
//   - two moments that are neither: the relock pause (images written, the
//     lock given back, the tool asleep before verifying), and the first
//     decompression of a run that follows a complete update (restaging).
// A program or record added to the update is a point of the sweep without
// any change here. `make sweep` (UPDATER_KILL_ALL=1 or UPDATER_KILL_BOOT=1)
// kills at every point; `make test` at a spread: the first and the last
// step of each phase (the steps between two progress records of different
// letters: checks A, flash P, post-action C, finish R) and evenly spaced
// steps between them.
//
// A kill stops the tool and every process of the run at once, the call's
// own program and anything the tool started in a session of its own
// included, as a power supply would. Each kill checks where it landed: the
// call log of the killed run is the reference's up to the chosen call (which
// never ended) or up to the chosen record (which the progress file still
// holds), and nothing after it ran.
//
// After the kill, judged with the power-cut proof's helpers
// (image_set_check.h):
//   - every boot file is byte for byte either the old one or the new one;
//     when the set is not wholly one or the other, the backup folder holds
//     the whole old set, from which the next run can restore it;
//   - each factory file is the old one or the new one (a replacement
//     temporary, "/.<name>.new", which no boot loader reads and the next
//     install removes, aside);
//   - a staged file is never claimed by a checksum line it does not match;
//   - the boot lock is free again once the tool's processes are gone.
// The run after it is judged as after a power cut (NextRunProblems): exit 0,
// the new set verifying, the archive staged and its list verifying, no
// backup folder, the lock free, nothing mounted, the factory files new;
// and the install-flag count the kill left is where the next run leaves it.
//
// Each kill point prints one "KILL |" line: the point, what the kill left
// (image set, leftover mount, install-flag count), what the next run did.
// With UPDATER_KILL_BOOT=1 (make sweep) the boot partition is also booted in
// a virtual machine after the kill and after the next run. The two sets then
// have kernels of their own and each ramdisk loads a module built for its
// kernel: a whole set answers with its line, and a kernel beside the other
// set's ramdisk does not come up, as on the appliance.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image_set_check.h"
#include "update_support.h"

namespace {

using applsim::PatchDesc;
using applsim::ProgramCall;
using namespace appltest;

bool BootProofWanted()
{
    return EnvIs("UPDATER_KILL_BOOT");
}
bool EveryPointWanted()
{
    return EnvIs("UPDATER_KILL_ALL") || BootProofWanted();
}

// What the appliance and the patch are, for the reference run and every
// killed one alike.
struct Setup {
    ApplianceDesc desc;
    PatchDesc patch;
    bool blBoot = false;
};

Setup MakeSetup()
{
    Setup s;
    s.blBoot = BootProofWanted() && Appliance::BootUnsupported().empty();
    if (s.blBoot) {
        s.desc.bootable = true;
        s.patch.bootable = true;
        s.desc.volumes[0].sizeMiB = 192;
    }
    return s;
}

// One open of the progress file by the reference run: the record the file
// held then (the one written before), and how many calls had started.
struct RecordOpen {
    std::string record;
    size_t calls = 0;
};

// The uninterrupted run the kill points come from.
struct Reference {
    std::string problem;  // why there is none
    int exitStatus = -1;
    std::vector<ProgramCall> calls;
    std::vector<RecordOpen> opens;  // every open of the progress file, in order
    std::string finalRecord;
    FileTree factoryChanges;  // what the run changed on the factory partition
};

// The calls started so far, from inside the appliance.
size_t CallsStartedInside()
{
    std::ifstream in("/.applsim/calls.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 2, "C\t") == 0) ++n;
    return n;
}

Reference RunReference(const Setup &setup)
{
    Reference ref;
    if (!Appliance::Unsupported().empty()) {
        ref.problem = Appliance::Unsupported();
        return ref;
    }
    try {
        Appliance a(setup.desc);
        a.InstallPatchDesc(kDefaultPatchDir, setup.patch);
        const FileTree factoryBefore = a.PartitionTree("vexaboot1");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ref.problem = std::string("pipe: ") + strerror(errno);
            return ref;
        }
        const int w = fds[1];
        // The watcher reads the record before each open reaches the tool,
        // then learns that the open was of the progress file; both run in
        // the watcher's process and share `last` there.
        auto last = std::make_shared<std::string>();
        ProgressWatcher watcher(
            a, [last](const std::string &raw) { *last = raw; }, {},
            [last, w](const std::string &path) {
                if (path != kProgressFile) return;
                const std::string line =
                    RecordName(*last) + "\t" + std::to_string(CallsStartedInside()) + "\n";
                (void)!write(w, line.data(), line.size());
                last->clear();
            });
        applsim::RunResult r = a.RunUpdater({});
        (void)watcher.Stop();
        close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
        close(fds[0]);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            ref.opens.push_back({line.substr(0, tab), (size_t)atol(line.c_str() + tab + 1)});
        }
        ref.exitStatus = r.exitStatus;
        ref.calls = a.CallLog();
        ref.finalRecord = RecordName(a.Progress());
        ref.factoryChanges = ChangesBetween(factoryBefore, a.PartitionTree("vexaboot1"));
        if (r.exitStatus != 0)
            ref.problem = "the reference run failed with " + std::to_string(r.exitStatus) + "\n" +
                          Join(SyslogMessages(a), "\n");
    } catch (const std::exception &e) {
        ref.problem = std::string("the reference run: ") + e.what();
    }
    return ref;
}

const Reference &TheReference()
{
    static const Reference ref = RunReference(MakeSetup());
    return ref;
}

struct KillPoint {
    std::string name;
    enum At { kCall, kRecord, kPause } at = kCall;
    // kCall: the reference's call at this index of its log.
    size_t call = 0;
    // How the call meets the kill: before it does anything, or cut short
    // having written half of what it would (to its target file, or to its
    // standard output).
    enum How { kBefore, kCutShort } how = kBefore;
    // kRecord: the kill comes at this open of the progress file (index into
    // Reference::opens), which holds `record`.
    size_t open = 0;
    std::string record;
    // A complete update runs first, so the killed one meets what it left.
    bool blPrelude = false;
    // The phase the point falls in (the letter of the record before it).
    char phase = '-';
};

std::string Basename(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string Sanitized(const std::string &s)
{
    std::string out;
    for (char c : s) out += isalnum((unsigned char)c) ? c : c == '-' ? 'm' : '_';
    return out;
}

bool IsCutShortable(const ProgramCall &c)
{
    const std::string name = Basename(c.program);
    return (name == "cp" && c.argv.size() >= 3) ||
           (name == "xz" && c.argv.size() >= 2 && c.argv[1].find('d') != std::string::npos &&
            c.argv[1].find('c') != std::string::npos);
}

// Every kill point of the reference, in the order of the run.
std::vector<KillPoint> AllPoints(const Reference &ref)
{
    std::vector<KillPoint> points;
    // The letter of the record written at open j is the one open j + 1 shows.
    auto writtenAt = [&](size_t j) {
        return j + 1 < ref.opens.size() ? ref.opens[j + 1].record : ref.finalRecord;
    };
    size_t j = 0;  // next open
    char phase = '-';
    for (size_t i = 0; i <= ref.calls.size(); ++i) {
        // The record kills before call i: every open made before it started.
        for (; j < ref.opens.size() && ref.opens[j].calls <= i; ++j) {
            if (!ref.opens[j].record.empty()) {
                KillPoint p;
                p.at = KillPoint::kRecord;
                p.open = j;
                p.record = ref.opens[j].record;
                p.phase = p.record[0];
                p.name = "Record" + std::to_string(j) + "_after_" + Sanitized(p.record);
                points.push_back(p);
            }
            const std::string w = writtenAt(j);
            if (!w.empty()) phase = w[0];
        }
        if (i == ref.calls.size()) break;
        const ProgramCall &c = ref.calls[i];
        KillPoint p;
        p.call = i;
        p.phase = phase;
        p.name = "Call" + std::to_string(i) + "_" + Sanitized(Basename(c.program));
        points.push_back(p);
        if (IsCutShortable(c)) {
            p.how = KillPoint::kCutShort;
            p.name += "_cut_short";
            points.push_back(p);
        }
    }
    // The moments no call or record marks.
    for (size_t i = 0; i < ref.calls.size(); ++i) {
        if (IsCutShortable(ref.calls[i]) && Basename(ref.calls[i].program) == "xz") {
            KillPoint p;
            p.call = i;
            p.how = KillPoint::kCutShort;
            p.blPrelude = true;
            p.phase = 'C';
            p.name = "Restaging_Call" + std::to_string(i) + "_xz_cut_short";
            points.push_back(p);
            break;
        }
    }
    KillPoint pause;
    pause.at = KillPoint::kPause;
    pause.phase = 'P';
    pause.name = "RelockPause";
    points.push_back(pause);
    return points;
}

// The share `make test` takes: in each phase (a run of points of one
// letter) its first and its last point, and between them every
// `stride`-th; the two moments no call or record marks always.
std::vector<KillPoint> Spread(const std::vector<KillPoint> &all, size_t stride)
{
    std::vector<KillPoint> out;
    for (size_t i = 0; i < all.size(); ++i) {
        const KillPoint &p = all[i];
        const bool blFirst = i == 0 || all[i - 1].phase != p.phase;
        const bool blLast = i + 1 == all.size() || all[i + 1].phase != p.phase;
        size_t start = i;
        while (start > 0 && all[start - 1].phase == p.phase) --start;
        if (blFirst || blLast || p.blPrelude || p.at == KillPoint::kPause ||
            (i - start) % stride == 0)
            out.push_back(p);
    }
    return out;
}

// Processes inside besides init and the asking child itself: what a killed
// tool left running (a shell, the command it ran).
bool OnlyInitLeft(Appliance &a)
{
    return a.RunInside([]() -> int {
        int others = 0;
        DIR *d = opendir("/proc");
        if (!d) return 1;
        while (struct dirent *e = readdir(d)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            if (pid > 1 && pid != getpid()) ++others;
        }
        closedir(d);
        return others == 0 ? 0 : 1;
    }) == 0;
}

// Whether two calls are the same step: the same call, or two calls of one
// walk over a directory (the migration copies the patch directory's files
// in the order the volume lists them, which differs from one appliance to
// the next): both in the reference, differing in one argument only.
bool SameStep(const ProgramCall &a, const ProgramCall &b, const std::vector<ProgramCall> &ref)
{
    if (a.program != b.program || a.argv.size() != b.argv.size()) return false;
    if (a.argv == b.argv) return true;
    size_t differ = 0;
    for (size_t i = 0; i < a.argv.size(); ++i) differ += a.argv[i] != b.argv[i];
    auto inRef = [&](const ProgramCall &c) {
        for (const ProgramCall &r : ref)
            if (r.program == c.program && r.argv == c.argv) return true;
        return false;
    };
    return differ == 1 && inRef(a) && inRef(b);
}

// The kill at the reference's call `index`, before it does anything or cut
// short: the call with the same program and arguments, after as many like
// it. A call of a directory walk (see SameStep) is found by the arguments
// the walk's calls share, after as many calls of the program as they match
// before it: the step, whichever file this appliance lists there.
void AddKillRule(Appliance &a, const std::vector<ProgramCall> &calls, size_t index,
                 bool blFirstOnly, KillPoint::How how)
{
    const ProgramCall &c = calls[index];
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kArgs;
    rule.args.assign(c.argv.begin() + (c.argv.empty() ? 0 : 1), c.argv.end());
    for (const ProgramCall &other : calls) {
        if (other.argv == c.argv || !SameStep(other, c, calls)) continue;
        rule.match = applsim::ProgramRule::kContains;
        rule.args.clear();
        for (size_t i = 1; i < c.argv.size(); ++i)
            if (c.argv[i] == other.argv[i]) rule.args.push_back(c.argv[i]);
        break;
    }
    int earlier = 0;
    for (size_t i = 0; i < index && !blFirstOnly; ++i)
        if (calls[i].program == c.program &&
            applsim::RuleMatches(
                rule, std::vector<std::string>(calls[i].argv.begin() + 1, calls[i].argv.end())))
            ++earlier;
    rule.after = earlier;
    rule.times = 1;
    rule.answer.killSignal = SIGKILL;
    rule.answer.killRun = true;
    if (how == KillPoint::kCutShort) {
        // Half of what the whole write would have been: the source's half
        // when it can be read before the run, else filler.
        const std::string name = Basename(c.program);
        std::string source = std::string(64 * 1024, 'x');
        if (name == "cp") {
            const std::string src = c.argv[c.argv.size() - 2];
            const std::string full = src[0] == '/' ? src : c.cwd + "/" + src;
            if (a.Exists(full) && !a.ReadFile(full).empty()) source = a.ReadFile(full);
            std::string dst = c.argv.back();
            if (dst[0] != '/') dst = c.cwd + "/" + dst;
            if (dst.back() == '/') dst += Basename(src);
            rule.answer.writePath = dst;
            rule.answer.writeData = source.substr(0, source.size() / 2);
        } else {
            rule.answer.out = source.substr(0, source.size() / 2);
        }
    }
    a.AddProgramRule(c.program, rule);
}

std::string CallText(const ProgramCall &c)
{
    return c.program + " " + Join(c.argv, " ");
}

// "" when the killed run's call log is the reference's first `n` calls;
// else the first difference.
std::string CallsDiffer(const std::vector<ProgramCall> &got, const std::vector<ProgramCall> &ref,
                        size_t n)
{
    for (size_t i = 0; i < std::min(got.size(), n); ++i)
        if (!SameStep(got[i], ref[i], ref))
            return "call " + std::to_string(i) + " is " + CallText(got[i]) + ", the reference's " +
                   CallText(ref[i]);
    if (got.size() != n)
        return std::to_string(got.size()) + " calls ran, the reference had " + std::to_string(n) +
               " by then; the last: " + (got.empty() ? "none" : CallText(got.back()));
    return "";
}

void KillAndRunAgain(const KillPoint &p)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const Reference &ref = TheReference();
    ASSERT_EQ("", ref.problem);
    const Setup setup = MakeSetup();
    const bool blBoot = setup.blBoot;

    Appliance a(setup.desc);
    a.InstallPatchDesc(kDefaultPatchDir, setup.patch);

    // The two sets: what the partition has now (and its list verifies), and
    // what a complete update leaves; the same for the factory partition.
    const FileSet oldSet = BootSetIn(a);
    ASSERT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    const FileSet newSet = NewSetOfPatch(a, kDefaultPatchDir);
    const FileTree factoryOld = a.PartitionTree("vexaboot1");
    const FileTree factoryNew = With(factoryOld, ref.factoryChanges);
    // Each file names its set only if the two sets share none (they have a
    // kernel and ramdisk of their own each).
    for (const char *name : kBootSet)
        ASSERT_NE(oldSet.at(name), newSet.at(name))
            << name << " is the same in both sets and cannot tell them apart";

    if (p.blPrelude) {
        ASSERT_EQ(0, a.RunUpdater({}).exitStatus) << Join(SyslogMessages(a), "\n");
        ASSERT_EQ("new", Classify(BootSetIn(a), oldSet, newSet).name);
    }

    // The killed run, and where the kill landed: its calls are those the
    // log gains from here (the checks above make calls of their own).
    const size_t callsBefore = a.CallLog().size();
    auto killedRunCalls = [&] {
        std::vector<ProgramCall> got = a.CallLog();
        got.erase(got.begin(), got.begin() + (long)std::min(callsBefore, got.size()));
        return got;
    };
    applsim::RunResult killed;
    std::string landed;
    if (p.at == KillPoint::kCall) {
        const ProgramCall &target = ref.calls[p.call];
        AddKillRule(a, ref.calls, p.call, p.blPrelude, p.how);
        killed = a.RunUpdater({});
        const std::vector<ProgramCall> got = killedRunCalls();
        if (p.blPrelude) {
            // The run after a complete one takes its own way: only the last
            // call is known.
            if (got.empty() || got.back().program != target.program ||
                got.back().argv != target.argv)
                landed = "the last call is not " + CallText(target);
        } else {
            landed = CallsDiffer(got, ref.calls, p.call + 1);
        }
        if (landed.empty() && got.back().exitStatus != -1)
            landed = "the killed call ended with " + std::to_string(got.back().exitStatus);
    } else if (p.at == KillPoint::kRecord) {
        // The kill comes at the open that the reference made at this point:
        // the tool waits in it, with the record before still in the file.
        auto opens = std::make_shared<size_t>(0);
        const size_t at = p.open;
        ProgressWatcher watcher(a, nullptr, {}, [opens, at](const std::string &path) {
            if (path == kProgressFile && (*opens)++ == at) (void)kill(-1, SIGKILL);
        });
        killed = a.RunUpdater({});
        (void)watcher.Stop();
        const std::string holds = RecordName(a.Progress());
        if (holds != p.record) landed = "the progress file holds " + holds + ", not " + p.record;
        const std::vector<ProgramCall> got = killedRunCalls();
        if (landed.empty()) landed = CallsDiffer(got, ref.calls, ref.opens[p.open].calls);
        for (const ProgramCall &c : got)
            if (landed.empty() && c.exitStatus == -1) landed = CallText(c) + " never ended";
    } else {
        // The relock pause: the images are written and the lock given back
        // while the tool sleeps before verifying them.
        std::thread run([&] { killed = a.RunUpdater({}); });
        bool blInPause = WaitUntil(
            [&] {
                return RecordName(a.Progress()) == "P60" && !MountedOn(a, VEXA_BOOT_MOUNT_POINT);
            },
            60000);
        if (blInPause) {
            sleep(1);
            (void)a.RunInside([] { return kill(-1, SIGKILL) == 0 ? 0 : 1; });
        }
        run.join();
        ASSERT_TRUE(blInPause) << "the update never reached its relock pause";
    }
    ASSERT_EQ(128 + SIGKILL, killed.exitStatus) << "not killed at " << p.name << "\n"
                                                << Join(SyslogMessages(a), "\n");
    ASSERT_EQ("", landed) << "the kill at " << p.name << " landed elsewhere";
    ASSERT_TRUE(WaitUntil([&] { return OnlyInitLeft(a); }, 60000))
        << "processes of the killed run stay";

    // After the kill: the invariants a power cut must leave too, and every
    // boot file old or new (a kill loses no write).
    LeftBehind left;
    left.boot = BootSetIn(a);
    left.backup = [&] { return BackupSetIn(a); };
    left.factory = WithoutReplacementTemporaries(a.PartitionTree("vexaboot1"));
    left.staged = StagedListProblemIn(a);
    const FileSet &afterKill = left.boot;
    SetState state;
    bool blBackupWhole = false;
    for (const std::string &problem : LeftBehindProblems(left, oldSet, newSet, factoryOld,
                                                         factoryNew, true, &state, &blBackupWhole))
        ADD_FAILURE() << "after the kill at " << p.name << ": " << problem;
    EXPECT_EQ(1, a.SemaphoreValue()) << "the boot lock stays taken";
    const bool blMountLeft = MountedOn(a, VEXA_BOOT_MOUNT_POINT);
    const int countAfterKill = a.InstallFlagCount();
    EXPECT_TRUE(countAfterKill == 0 || countAfterKill == 1) << countAfterKill;
    const std::string bootAfterKill = blBoot ? BootAnswer(a.BootPartition()) : "-";
    if (blBoot) {
        // A mixed set passes above only with the whole old set in the backup
        // folder; booted, its kernel and ramdisk of different sets say
        // truthfully that it would not come up.
        const std::string expected =
            ExpectedBoot(afterKill, oldSet, newSet, kOldSetLine, kNewSetLine);
        if (!expected.empty()) {
            EXPECT_EQ(expected, bootAfterKill);
        }
    }

    // The next run of the same update, judged as after a power cut.
    applsim::RunResult again = a.RunUpdater({});
    const SetState after = Classify(BootSetIn(a), oldSet, newSet);
    const std::vector<std::string> wrong = NextRunProblems(a, again, oldSet, newSet, &factoryNew);
    for (const std::string &problem : wrong)
        ADD_FAILURE() << "next run after the kill at " << p.name << ": " << problem;
    if (!wrong.empty()) ADD_FAILURE() << "next run's log:\n" << Join(SyslogMessages(a), "\n");
    // The count a killed holder raised is not lowered by anyone; a run
    // after it raises and lowers it once, balanced.
    EXPECT_EQ(countAfterKill, a.InstallFlagCount());
    const std::string bootAfterRun = blBoot ? BootAnswer(a.BootPartition()) : "-";
    if (blBoot) {
        EXPECT_EQ(again.exitStatus == 0 ? kNewSetLine : kOldSetLine, bootAfterRun);
    }

    const std::string at = p.at == KillPoint::kCall     ? CallText(ref.calls[p.call])
                           : p.at == KillPoint::kRecord ? "record " + p.record
                                                        : "pause";
    printf("KILL | %s | %s | %s%s | mount %s | count %d | boot %s | next run %d: %s | boot %s\n",
           p.name.c_str(), at.c_str(), state.name.c_str(), blBackupWhole ? ", backup whole" : "",
           blMountLeft ? "left" : "none", countAfterKill, bootAfterKill.c_str(), again.exitStatus,
           after.name.c_str(), bootAfterRun.c_str());
}

// The points of this build: every one for `make sweep`; else a spread of at
// most 18 (the first and the last of each phase and about as many evenly
// between: the whole test run is short of CPU, and `make sweep` kills at
// every point). The sanitizer build's short pass kills at every
// third point of the smallest spread (first and last of each phase, the
// prelude and the pause); the plain build kills at the whole spread.
std::vector<KillPoint> PointsForThisBuild(const Reference &ref)
{
    const std::vector<KillPoint> all = AllPoints(ref);
    if (EveryPointWanted()) return all;
#if defined(UPDATER_KILL_SHORT_PASS)
    const std::vector<KillPoint> least = Spread(all, all.size());
    std::vector<KillPoint> some;
    for (size_t i = 0; i < least.size(); i += 3) some.push_back(least[i]);
    return some;
#else
    const size_t budget = 18;
    for (size_t stride = 1;; ++stride) {
        std::vector<KillPoint> some = Spread(all, stride);
        if (some.size() <= budget || stride >= all.size()) return some;
    }
#endif
}

class KillTest : public ::testing::Test {
public:
    explicit KillTest(KillPoint p) : p_(std::move(p)) {}
    void TestBody() override { KillAndRunAgain(p_); }

private:
    KillPoint p_;
};

// What the reference run was and how much of it is killed here.
TEST(UpdateKilled, ReferenceRunCompletes)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const Reference &ref = TheReference();
    ASSERT_EQ("", ref.problem);
    EXPECT_GT(ref.calls.size(), 0u);
    EXPECT_GT(ref.opens.size(), 1u);
    EXPECT_EQ("R0", ref.finalRecord);
    // Without a change there the factory checks could not tell old from new.
    EXPECT_FALSE(ref.factoryChanges.empty()) << "the update no longer writes the factory partition";
    printf(
        "KILL REFERENCE | %zu calls, %zu record writes (the last %s) | %zu kill points in all, %zu "
        "in this build\n",
        ref.calls.size(), ref.opens.size(), ref.finalRecord.c_str(), AllPoints(ref).size(),
        PointsForThisBuild(ref).size());
}

// `make sweep` promises a boot after every kill: without kernels it would
// judge the files only, so it fails instead of passing on less.
TEST(UpdateKilled, BootsWhenTheSweepPromisesTo)
{
    if (!BootProofWanted()) GTEST_SKIP() << "no boots asked for (UPDATER_KILL_BOOT=1 asks)";
    EXPECT_EQ("", Appliance::BootUnsupported()) << "the sweep cannot boot what it killed";
}

// A run killed half-way through its install leaves the new kernel beside the
// old ramdisk, and the whole old set in the backup folder only. The next run
// must not back the half-new partition up over that folder: when it then
// fails its verification five times, the rollback brings back the old set,
// not the mix.
TEST(UpdateKilledInInstall, NextRunThatFailsRollsBackToTheOldSet)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    const FileSet oldSet = BootSetIn(a);

    a.AddProgramRule("/bin/cp", KillingOnce({"rd.gz", "/tmp/bootmnt/.rd.gz.new"}));
    ASSERT_EQ(128 + SIGKILL, a.RunUpdater({}).exitStatus);
    ASSERT_TRUE(WaitUntil([&] { return OnlyInitLeft(a); }, 60000));
    ASSERT_NE(oldSet.at("zImage"), a.PartitionFile("vexaboot2", "zImage"))
        << "the kernel should be new";
    ASSERT_EQ(oldSet.at("rd.gz"), a.PartitionFile("vexaboot2", "rd.gz"));

    // Every read of the kernel's sum is wrong from now on.
    a.AddProgramRule("/usr/bin/cksum", WrongKernelCrc());
    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(21, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(
        a, "boot partition fails its checksum list; keeping the backup in /volume1/vexab@ckup"));
    EXPECT_TRUE(Logged(a, "failed to verify images, retry 4"));
    EXPECT_TRUE(BootSetIn(a) == oldSet)
        << "rolled back to " << Classify(BootSetIn(a), oldSet, oldSet).name;
    EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
    EXPECT_EQ(1, a.SemaphoreValue());
    EXPECT_FALSE(MountedOn(a, VEXA_BOOT_MOUNT_POINT));
}

void RegisterKillPoints()
{
    // Without an appliance there is no reference run; the tests above skip
    // and say why.
    if (!Appliance::Unsupported().empty()) return;
    const Reference &ref = TheReference();
    if (!ref.problem.empty()) return;  // ReferenceRunCompletes fails with it
    for (const KillPoint &p : PointsForThisBuild(ref))
        ::testing::RegisterTest("Sweep/UpdateKilled", p.name.c_str(), nullptr, nullptr, __FILE__,
                                __LINE__, [p]() -> ::testing::Test * { return new KillTest(p); });
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    RegisterKillPoints();
    return RUN_ALL_TESTS();
}
