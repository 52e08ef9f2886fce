// VLIBCFileGetKeyValue against a plain std::ifstream + std::getline reader that
// applies the same rules (first-byte comments, leading '=' skipped, split at
// the next '=', blank-and-quote trim, first matching line decides), both on
// the same 200-line file with the wanted key near its end. Compare the two
// times of one run: the library should stay within 2x of the baseline.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "vlibc.h"

namespace {

// A scratch file in a private temporary directory, removed at exit.
class BenchFile {
public:
    BenchFile()
    {
        char szDir[] = "/tmp/kvbench.XXXXXX";
        if (!mkdtemp(szDir)) return;
        dir_ = szDir;
        path_ = dir_ + "/bench.conf";
        std::ofstream out(path_);
        out << "# generated configuration\n";
        for (int i = 0; i < 196; ++i) {
            if (i % 20 == 0) out << "[section" << i / 20 << "]\n";
            out << "setting_" << i << " = \"value number " << i << " with some text\"\n";
        }
        out << "wanted_key=\"the wanted value\"\n";
        out << "after_1=x\n";
    }
    ~BenchFile()
    {
        if (dir_.empty()) return;
        (void)unlink(path_.c_str());
        (void)rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

const BenchFile &File()
{
    static BenchFile file;
    return file;
}

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view TrimBlankAndQuote(std::string_view s)
{
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kBlanks);
    s = s.substr(b, e - b + 1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The baseline reader: true and the value when the first matching line has one.
bool BaselineGet(const std::string &path, std::string_view key, std::string *pValue)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
        size_t begin = line.find_first_not_of('=');
        if (begin == std::string::npos) continue;
        size_t eq = line.find('=', begin);
        std::string_view keyPart(line.data() + begin,
                                 (eq == std::string::npos ? line.size() : eq) - begin);
        if (TrimBlankAndQuote(keyPart) != key) continue;
        if (eq == std::string::npos || eq + 1 == line.size()) return false;
        pValue->assign(TrimBlankAndQuote(std::string_view(line).substr(eq + 1)));
        return true;
    }
    return false;
}

void BM_GetKeyValue(benchmark::State &state)
{
    const std::string &path = File().path();
    char szValue[256];
    for (auto _ : state) {
        int rc = VLIBCFileGetKeyValue(path.c_str(), "wanted_key", szValue, sizeof szValue, 0);
        if (rc != 17) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(szValue);
    }
}
BENCHMARK(BM_GetKeyValue);

void BM_GetKeyValueIfstreamBaseline(benchmark::State &state)
{
    const std::string &path = File().path();
    std::string value;
    for (auto _ : state) {
        if (!BaselineGet(path, "wanted_key", &value) || value != "the wanted value") {
            state.SkipWithError("wrong result");
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GetKeyValueIfstreamBaseline);

}  // namespace
