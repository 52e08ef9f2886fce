// `make bench`: one table of ratios, every one measured side by side with its
// floor or baseline in this same run, so that the load of a shared machine
// falls on both sides alike.
//
// Rows:
//  - the library hot paths of core_bench against their standard-library
//    baselines (core_bench run here with randomly interleaved repetitions;
//    median CPU time of each, the ratio of the pair);
//  - VEXACksumCheckDir over a checksum list of large files against the
//    checksum program alone over the same files (one call of
//    "/usr/bin/cksum -o 3" naming every file), both inside the appliance,
//    where /usr/bin/cksum is the simulated one the library runs; the program
//    once per file, as the library runs it, is measured beside them and
//    printed under the table; several runs in rotating order, the lowest
//    time of each side;
//  - a whole update with a large root archive against its floor
//    (update_bench.h), without the fixed 5-second relock pause;
//  - the tool's peak resident memory in that update, and its growth from an
//    update with a small archive.
//
// Progress goes to standard error, the table to standard output. The exit
// status is 0 once every row was measured, met or missed; 77 when appliances
// cannot be made here (not root, no overlay or loop devices).
//
// Usage: bench_table [--update-mib N] [--small-mib N] [--cksum-mib N] [--cksum-files N]
//                    [--reps N] [--core-bench PATH]
//   defaults: 512, 64, 512 (4 files), 3 runs per side, the core_bench built
//   beside this program.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "appliance.h"
#include "update_bench.h"
#include "vexasdk.h"

namespace {

using applsim::Appliance;

void Say(const char *szFormat, ...)
{
    va_list ap;
    va_start(ap, szFormat);
    fputs("bench: ", stderr);
    vfprintf(stderr, szFormat, ap);
    fputc('\n', stderr);
    va_end(ap);
}

[[noreturn]] void Die(const std::string &why)
{
    fprintf(stderr, "bench: %s\n", why.c_str());
    exit(1);
}

std::string LoadAverage()
{
    char sz[128] = "";
    if (FILE *fp = fopen("/proc/loadavg", "re")) {
        if (!fgets(sz, sizeof(sz), fp)) sz[0] = '\0';
        fclose(fp);
    }
    std::string s(sz);
    // "1.06 1.57 1.91 2/345 6789": the three averages.
    size_t cut = 0;
    for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = s.find(' ', cut + 1);
    return cut == std::string::npos ? s : s.substr(0, cut);
}

std::string Fmt(const char *szFormat, ...)
{
    char sz[256];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(sz, sizeof(sz), szFormat, ap);
    va_end(ap);
    return sz;
}

// ---- the table ----

struct Row {
    std::string name;
    std::string measured;
    std::string floor;
    std::string ratio;
    std::string goal;
    bool met = false;
};

void PrintTable(const std::vector<Row> &rows)
{
    const char *rgszHead[6] = {"row", "measured", "floor/baseline", "ratio", "goal", "result"};
    size_t w[6];
    for (int i = 0; i < 6; ++i) w[i] = strlen(rgszHead[i]);
    auto cells = [](const Row &r) {
        return std::vector<std::string>{r.name,  r.measured, r.floor,
                                        r.ratio, r.goal,     r.met ? "met" : "MISSED"};
    };
    for (const Row &r : rows) {
        std::vector<std::string> c = cells(r);
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i].size());
    }
    auto line = [&](const std::vector<std::string> &c) {
        printf("|");
        for (int i = 0; i < 6; ++i) printf(" %-*s |", (int)w[i], c[i].c_str());
        printf("\n");
    };
    line({rgszHead[0], rgszHead[1], rgszHead[2], rgszHead[3], rgszHead[4], rgszHead[5]});
    std::vector<std::string> rule;
    for (int i = 0; i < 6; ++i) rule.push_back(std::string(w[i], '-'));
    line(rule);
    for (const Row &r : rows) line(cells(r));
}

// ---- library hot paths: core_bench ----

struct CorePair {
    const char *szLibrary;
    const char *szBaseline;
    const char *szRow;
};
const CorePair kCorePairs[] = {
    {"BM_GetKeyValue", "BM_GetKeyValueIfstreamBaseline",
     "VLIBCFileGetKeyValue vs std::ifstream reader"},
    {"BM_SzListPushGet", "BM_VectorPushGet", "VLIBCSzList push+get vs std::vector"},
    {"BM_SzHashSetGet", "BM_UnorderedMapSetGet", "VLIBCSzHash set+get vs std::unordered_map"},
};
constexpr double kCoreGoal = 2.0;  // kv_bench.cpp's "within 2x of the baseline", for every pair

// Seconds per unit of a google-benchmark "time_unit".
double UnitSeconds(const char *sz)
{
    if (!sz) return 1e-9;
    if (strcmp(sz, "us") == 0) return 1e-6;
    if (strcmp(sz, "ms") == 0) return 1e-3;
    if (strcmp(sz, "s") == 0) return 1.0;
    return 1e-9;
}

std::string Duration(double sec)
{
    if (sec >= 1.0) return Fmt("%.2f s", sec);
    if (sec >= 1e-3) return Fmt("%.2f ms", sec * 1e3);
    return Fmt("%.2f us", sec * 1e6);
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs core_bench and returns the CPU seconds per iteration of each of its
// repetitions, by benchmark name.
std::map<std::string, std::vector<double>> RunCoreBench(const std::string &path, int reps)
{
    std::string cmd = "'" + path +
                      "' --benchmark_format=json --benchmark_repetitions=" + std::to_string(reps) +
                      " --benchmark_enable_random_interleaving=true";
    FILE *fp = popen(cmd.c_str(), "re");
    if (!fp) Die("cannot run " + path);
    std::string text;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), fp)) > 0;) text.append(buf, n);
    if (pclose(fp) != 0) Die(path + " failed");

    json_object *root = json_tokener_parse(text.c_str());
    json_object *benchmarks = nullptr;
    if (!root || !json_object_object_get_ex(root, "benchmarks", &benchmarks))
        Die("core_bench printed no benchmarks");
    std::map<std::string, std::vector<double>> out;
    for (size_t i = 0; i < json_object_array_length(benchmarks); ++i) {
        json_object *b = json_object_array_get_idx(benchmarks, i);
        json_object *runType = nullptr, *runName = nullptr, *cpu = nullptr, *unit = nullptr,
                    *error = nullptr;
        if (!json_object_object_get_ex(b, "run_type", &runType) ||
            strcmp(json_object_get_string(runType), "iteration") != 0)
            continue;
        if (json_object_object_get_ex(b, "error_occurred", &error) &&
            json_object_get_boolean(error))
            Die(std::string("core_bench: ") + json_object_to_json_string(b));
        if (!json_object_object_get_ex(b, "run_name", &runName) ||
            !json_object_object_get_ex(b, "cpu_time", &cpu))
            continue;
        json_object_object_get_ex(b, "time_unit", &unit);
        out[json_object_get_string(runName)].push_back(
            json_object_get_double(cpu) *
            UnitSeconds(unit ? json_object_get_string(unit) : nullptr));
    }
    json_object_put(root);
    return out;
}

void CoreRows(const std::string &path, int reps, std::vector<Row> *pRows)
{
    Say("library hot paths: %s, %d interleaved repetitions...", path.c_str(), reps);
    auto times = RunCoreBench(path, reps);
    for (const CorePair &p : kCorePairs) {
        auto lib = times.find(p.szLibrary), base = times.find(p.szBaseline);
        if (lib == times.end() || base == times.end())
            Die(std::string("core_bench has no ") + p.szLibrary + " / " + p.szBaseline);
        double l = Median(lib->second), b = Median(base->second), ratio = l / b;
        pRows->push_back({p.szRow, Duration(l), Duration(b), Fmt("%.2fx", ratio),
                          Fmt("<= %.2fx", kCoreGoal), ratio <= kCoreGoal});
    }
}

// ---- VEXACksumCheckDir against the checksum program ----

const char kCksumDir[] = "/volume1/cksumbench";
constexpr double kCksumGoal = 1.10;

// Runs `body` inside the appliance; it returns 0 on success. The seconds it
// took, timed inside the child so that entering the appliance is not counted.
double TimedInside(Appliance &a, const std::function<int()> &body, const char *szWhat)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    const int readFd = fds[0], writeFd = fds[1];
    int status = a.RunInside([=]() -> int {
        close(readFd);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        int rc = body();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double sec = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        if (write(writeFd, &sec, sizeof(sec)) != (ssize_t)sizeof(sec)) return 99;
        return rc;
    });
    close(writeFd);
    double sec = -1;
    bool ok = read(readFd, &sec, sizeof(sec)) == (ssize_t)sizeof(sec);
    close(readFd);
    if (status != 0 || !ok) Die(Fmt("%s failed inside the appliance (status %d)", szWhat, status));
    return sec;
}

// "/usr/bin/cksum -o 3 NAME..." in the list's directory, its output read and
// dropped (as the library reads it). 0 when it succeeded.
int RunCksumProgram(const std::vector<std::string> &names)
{
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        if (chdir(kCksumDir) != 0) _exit(126);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv = {(char *)"/usr/bin/cksum", (char *)"-o", (char *)"3"};
        for (const std::string &n : names) argv.push_back((char *)n.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    while (read(fds[0], buf, sizeof(buf)) > 0) {
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void CksumRows(Appliance &a, long long mib, int files, int reps, std::vector<Row> *pRows,
               std::string *pCksumNote)
{
    const long long eachMiB = mib / files;
    Say("checksum list: %d files of %lld MiB...", files, eachMiB);
    std::vector<std::string> names;
    std::string make = std::string("set -e; mkdir -p ") + kCksumDir + " && cd " + kCksumDir;
    for (int i = 0; i < files; ++i) {
        names.push_back("image" + std::to_string(i) + ".bin");
        make += " && head -c " + std::to_string(eachMiB) + "M /dev/urandom > " + names.back();
    }
    updbench::Timed(a, make);

    // The list as the library writes its lines, with the totals line the
    // boot partition's list carries.
    TimedInside(
        a,
        [&]() -> int {
            std::string text;
            long long sizes = 0, positions = 0, sums = 0;
            for (const std::string &n : names) {
                char szLine[512];
                if (VEXACksumLineMake(kCksumDir, n.c_str(), szLine, sizeof(szLine)) != 0) return 1;
                text += szLine;
                unsigned long crc = 0;
                long long size = 0, position = 0, sum = 0;
                char szName[256];
                if (sscanf(szLine, "%lu %lld %255s %lld %lld", &crc, &size, szName, &position,
                           &sum) != 5)
                    return 2;
                sizes += size;
                positions += position;
                sums += sum;
            }
            text += Fmt("# Vexacksum %lld %lld %lld\n", sizes, positions, sums);
            FILE *fp = fopen((std::string(kCksumDir) + "/" VEXA_CKSUM_LIST_NAME).c_str(), "we");
            if (!fp) return 3;
            fputs(text.c_str(), fp);
            return fclose(fp) == 0 ? 0 : 4;
        },
        "writing the checksum list");

    // Three sides, their order rotating from run to run: the library, the
    // program once over every file (the floor), and the program once per
    // file as the library calls it (what is left is the library's own work).
    std::vector<double> lib, floor, perFile;
    const std::function<void()> sides[3] = {
        [&] {
            lib.push_back(TimedInside(
                a, [] { return VEXACksumCheckDir(kCksumDir) == 0 ? 0 : 1; }, "VEXACksumCheckDir"));
        },
        [&] {
            floor.push_back(TimedInside(
                a, [&] { return RunCksumProgram(names); }, "the checksum program"));
        },
        [&] {
            perFile.push_back(TimedInside(
                a,
                [&] {
                    for (const std::string &n : names)
                        if (RunCksumProgram({n}) != 0) return 1;
                    return 0;
                },
                "the checksum program per file"));
        },
    };
    for (int i = 0; i < reps; ++i)
        for (int k = 0; k < 3; ++k) sides[(i + k) % 3]();
    updbench::Timed(a, std::string("rm -rf ") + kCksumDir + " /tmp/cksum.tmp");
    double l = *std::min_element(lib.begin(), lib.end());
    double f = *std::min_element(floor.begin(), floor.end());
    double p = *std::min_element(perFile.begin(), perFile.end());
    std::string runs;
    for (size_t i = 0; i < lib.size(); ++i)
        runs += Fmt("%s%.3f/%.3f/%.3f", i ? ", " : "", lib[i], floor[i], perFile[i]);
    Say("VEXACksumCheckDir / one cksum call / one call per file: %s s", runs.c_str());
    pRows->push_back({Fmt("VEXACksumCheckDir, %d x %lld MiB files", files, eachMiB),
                      Fmt("%.3f s", l), Fmt("%.3f s", f), Fmt("%.2fx", l / f),
                      Fmt("<= %.2fx", kCksumGoal), l / f <= kCksumGoal});
    *pCksumNote =
        Fmt("VEXACksumCheckDir floor: one \"/usr/bin/cksum -o 3\" call naming all %d files (the "
            "appliance's cksum); the same program once per file, as the library runs it: %.3f s "
            "(library / that: %.2fx)",
            files, p, l / p);
}

// ---- whole update and memory ----

constexpr double kUpdateGoal = 1.05;
constexpr long kPeakGoalKiB = 8 * 1024;
constexpr long kGrowthGoalKiB = 256;  // "about zero": a few pages of slack

updbench::UpdateResult UpdateOnce(long long mib, updbench::UpdateSetup *pSetup)
{
    Say("whole update: building a %lld MiB root archive...", mib);
    *pSetup = updbench::MakeUpdateAppliance(mib);
    Say("whole update: %lld MiB archive (%lld bytes compressed), floor, update, floor...", mib,
        pSetup->compressedBytes);
    updbench::UpdateResult r = updbench::MeasureUpdate(*pSetup->appliance);
    Say("whole update %lld MiB: %.2f s (%.2f s without the pause); floor %.2f s = xz -cd %.2f + "
        "cksum %.2f"
        " + copies %.2f (runs %.2f, %.2f); peak %ld KiB",
        mib, r.updateSec, r.WorkSec(), r.Lower().Total(), r.Lower().xz, r.Lower().cksum,
        r.Lower().copy, r.before.Total(), r.after.Total(), r.peakKiB);
    return r;
}

bool ArgValue(int argc, char **argv, int *pI, const char *szName, std::string *pValue)
{
    if (strcmp(argv[*pI], szName) != 0) return false;
    if (*pI + 1 >= argc) Die(std::string(szName) + " needs a value");
    *pValue = argv[++*pI];
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    long long updateMiB = 512, smallMiB = 64, cksumMiB = 512;
    int cksumFiles = 4, reps = 3;
    std::string coreBench = BENCH_CORE_BENCH_PATH;
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (ArgValue(argc, argv, &i, "--update-mib", &v))
            updateMiB = atoll(v.c_str());
        else if (ArgValue(argc, argv, &i, "--small-mib", &v))
            smallMiB = atoll(v.c_str());
        else if (ArgValue(argc, argv, &i, "--cksum-mib", &v))
            cksumMiB = atoll(v.c_str());
        else if (ArgValue(argc, argv, &i, "--cksum-files", &v))
            cksumFiles = atoi(v.c_str());
        else if (ArgValue(argc, argv, &i, "--reps", &v))
            reps = atoi(v.c_str());
        else if (ArgValue(argc, argv, &i, "--core-bench", &v))
            coreBench = v;
        else
            Die(std::string("unknown argument ") + argv[i]);
    }
    if (updateMiB <= 0 || smallMiB <= 0 || cksumMiB <= 0 || cksumFiles <= 0 || reps <= 0)
        Die("sizes and counts must be positive");

    std::string why = Appliance::Unsupported();
    if (!why.empty()) {
        fprintf(stderr, "bench: skipped: %s\n", why.c_str());
        return 77;
    }

    const std::string loadBefore = LoadAverage();
    const double t0 = updbench::Now();
    std::vector<Row> rows, coreRows;
    CoreRows(coreBench, std::max(reps, 5), &coreRows);

    updbench::UpdateResult small;
    {
        updbench::UpdateSetup setup;
        small = UpdateOnce(smallMiB, &setup);
    }

    updbench::UpdateSetup setup;
    updbench::UpdateResult big = UpdateOnce(updateMiB, &setup);
    rows.push_back({Fmt("whole update, %lld MiB root archive, without the 5 s pause", updateMiB),
                    Fmt("%.2f s", big.WorkSec()), Fmt("%.2f s", big.Lower().Total()),
                    Fmt("%.2fx", big.Ratio()), Fmt("<= %.2fx", kUpdateGoal),
                    big.Ratio() <= kUpdateGoal});

    // In the same appliance, its volume now free of the update's output.
    std::string cksumNote;
    CksumRows(*setup.appliance, cksumMiB, cksumFiles, reps, &rows, &cksumNote);
    rows.insert(rows.end(), coreRows.begin(), coreRows.end());

    rows.push_back({Fmt("tool peak RSS (VmHWM), %lld MiB update", updateMiB),
                    Fmt("%.2f MiB", big.peakKiB / 1024.0), "-", "-",
                    Fmt("<= %ld MiB", kPeakGoalKiB / 1024),
                    big.peakKiB > 0 && big.peakKiB <= kPeakGoalKiB});
    const long growth = big.peakKiB - small.peakKiB;
    rows.push_back({Fmt("tool peak RSS growth, %lld -> %lld MiB archive", smallMiB, updateMiB),
                    Fmt("%+ld KiB", growth), Fmt("%ld KiB at %lld MiB", small.peakKiB, smallMiB),
                    "-", Fmt("~0 (<= %ld KiB)", kGrowthGoalKiB),
                    small.peakKiB > 0 && growth <= kGrowthGoalKiB});

    printf("\n");
    PrintTable(rows);
    const updbench::Floor &f = big.Lower();
    printf(
        "\nwhole update floor: xz -cd %.2f s + cksum -o 3 %.2f s + image copies %.2f s (lower of "
        "runs "
        "%.2f s before, %.2f s after the update); update %.2f s with the pause; archive %lld bytes "
        "unpacked, %lld compressed\n",
        f.xz, f.cksum, f.copy, big.before.Total(), big.after.Total(), big.updateSec, setup.tarBytes,
        setup.compressedBytes);
    printf("%lld MiB update: %.2f s without the pause against a floor of %.2f s (%.2fx)\n",
           smallMiB, small.WorkSec(), small.Lower().Total(), small.Ratio());
    printf("%s\n", cksumNote.c_str());
    printf(
        "library rows: median CPU time of %d randomly interleaved repetitions; checksum row: "
        "lowest of %d "
        "rotating runs each\n",
        std::max(reps, 5), reps);
    printf("load average (1, 5, 15 min): %s at the start, %s at the end; %.0f s in all\n",
           loadBefore.c_str(), LoadAverage().c_str(), updbench::Now() - t0);
    return 0;
}
