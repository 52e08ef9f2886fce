// Shared pieces of the fuzz targets: a checked-property macro that aborts (so
// libFuzzer records the input), a private scratch directory per process, quiet
// syslog, and small reference models of the text rules the parsers document.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

// A broken property is reported like a crash: message, then abort.
#define FUZZ_CHECK(cond, ...)                                                            \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d property failed: %s\n  ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                                \
            fputc('\n', stderr);                                                         \
            abort();                                                                     \
        }                                                                                \
    } while (0)

namespace fuzz {

// Removes the scratch directory and the files in it at exit.
inline void RemoveScratchDir(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            (void)unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    (void)rmdir(dir.c_str());
}

// A private directory made once per process for the files a target writes.
inline const std::string &ScratchDir()
{
    static const std::string dir = [] {
        char szTemplate[] = "/tmp/updater-fuzz.XXXXXX";
        if (!mkdtemp(szTemplate)) {
            perror("mkdtemp");
            abort();
        }
        return std::string(szTemplate);
    }();
    static const bool blCleanup = [] {
        atexit([] { RemoveScratchDir(dir); });
        return true;
    }();
    (void)blCleanup;
    return dir;
}

// Names in the scratch directory ("." and ".." left out).
inline std::vector<std::string> ScratchEntries()
{
    std::vector<std::string> names;
    if (DIR *d = opendir(ScratchDir().c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The libraries log failures of bad input to syslog; a fuzz run would send
// millions of lines to this machine's log. Only emergencies pass.
inline void QuietSyslog()
{
    (void)setlogmask(LOG_UPTO(LOG_EMERG));
}

inline bool WriteFile(const std::string &path, const std::string &content)
{
    FILE *fp = fopen(path.c_str(), "we");
    if (!fp) return false;
    bool ok = fwrite(content.data(), 1, content.size(), fp) == content.size();
    return fclose(fp) == 0 && ok;
}

inline std::optional<std::string> ReadFile(const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp) return std::nullopt;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    fclose(fp);
    return s;
}

// ---- reference model of the key-value text rules ----

inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Blanks (space, tab, CR, LF) off both ends, then one pair of enclosing quotes.
inline std::string TrimSpace(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    if (e - b >= 2 && s[b] == '"' && s[e - 1] == '"') {
        ++b;
        --e;
    }
    return s.substr(b, e - b);
}

// Characters of set off both ends, no quote handling.
inline std::string TrimSet(const std::string &s, const std::string &set)
{
    size_t b = 0, e = s.size();
    while (b < e && set.find(s[b]) != std::string::npos) ++b;
    while (e > b && set.find(s[e - 1]) != std::string::npos) --e;
    return s.substr(b, e - b);
}

// Lines with their '\n' (the last one may lack it).
inline std::vector<std::string> SplitLines(const std::string &content)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        lines.push_back(content.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// One line of a key-value file as the format defines it.
struct KvLine {
    bool blComment = false;
    std::string key;        // normalised key part
    size_t cchKeyText = 0;  // key part as written, from the line start
    bool blHasEq = false;   // an '=' ends the key part
    bool blHasValue = false;
    std::string value;  // normalised value part
};

inline KvLine ParseKvLine(const std::string &line)
{
    KvLine kv;
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
        kv.blComment = true;
        return kv;
    }
    std::string body = line;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    size_t start = 0;
    while (start < body.size() && body[start] == '=') ++start;
    size_t eq = body.find('=', start);
    if (eq == std::string::npos) {
        kv.key = TrimSpace(body.substr(start));
        kv.cchKeyText = body.size();
        return kv;
    }
    kv.blHasEq = true;
    kv.cchKeyText = eq;
    kv.key = TrimSpace(body.substr(start, eq - start));
    std::string valuePart = body.substr(eq + 1);
    kv.blHasValue = !valuePart.empty();
    kv.value = TrimSpace(valuePart);
    return kv;
}

// The value VLIBCFileGetKeyValue documents for key (nullopt: absent).
inline std::optional<std::string> ModelGetValue(const std::string &content, const std::string &key,
                                                bool blLastWins)
{
    std::optional<std::string> result;
    for (const std::string &line : SplitLines(content)) {
        KvLine kv = ParseKvLine(line);
        if (kv.blComment || kv.key != key) continue;
        if (!blLastWins) return kv.blHasValue ? std::optional<std::string>(kv.value) : std::nullopt;
        if (kv.blHasValue) result = kv.value;
    }
    return result;
}

// Distinct non-empty keys the content defines, in file order, at most n.
inline std::vector<std::string> ModelKeys(const std::string &content, size_t n)
{
    std::vector<std::string> keys;
    for (const std::string &line : SplitLines(content)) {
        if (keys.size() >= n) break;
        KvLine kv = ParseKvLine(line);
        if (kv.blComment || kv.key.empty()) continue;
        bool blSeen = false;
        for (const std::string &k : keys) blSeen = blSeen || k == kv.key;
        if (!blSeen) keys.push_back(kv.key);
    }
    return keys;
}

}  // namespace fuzz

#endif  // FUZZ_SUPPORT_H
