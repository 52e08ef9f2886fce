// Key-value files as outside input: every reader of the core library on a
// file of fuzz bytes, compared with the documented line rules, then both
// writers with a property check: what was written reads back, keys that were
// not touched keep their values, and no temporary file is left behind.
//
// Input: two option bytes, the key, NUL, the value, NUL, the file content
// (any bytes). A missing NUL leaves the rest of the input in the key or value.
#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

using fuzz::KvLine;
using fuzz::ModelGetValue;
using fuzz::ModelKeys;
using fuzz::ParseKvLine;
using fuzz::SplitLines;
using fuzz::TrimSpace;

const char *const kFormats[] = {nullptr, "%s=%s\n", "%s=\"%s\"\n", nullptr};
const char *const kDelims[] = {"=", ":", " \t", "=:"};

// A key the file format can carry and give back unchanged.
bool KeyRoundTrips(const std::string &key)
{
    return !key.empty() && key.find('=') == std::string::npos &&
           key.find('\0') == std::string::npos && key.find('\n') == std::string::npos &&
           key[0] != '#' && key[0] != ';' && TrimSpace(key) == key;
}

// A value that format writes and the reader gives back unchanged: inside
// quotes blanks and quotes survive, without them the value must be non-empty
// and need no trimming.
bool ValueRoundTrips(const std::string &value, const char *szFormat)
{
    if (value.find('\n') != std::string::npos) return false;
    if (szFormat && strchr(szFormat, '"')) return true;
    return !value.empty() && TrimSpace(value) == value;
}

// Reads key through the size query, an exact buffer and a buffer one byte too
// small, checking the three agree. nullopt when absent.
std::optional<std::string> GetValue(const std::string &path, const std::string &key, int flags)
{
    int cb = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
    FUZZ_CHECK(cb >= 0, "size query failed: %d err 0x%04X", cb, VLIBCErrGet());
    if (cb == 0) {
        FUZZ_CHECK(VLIBCErrGet() == VLIB_ERR_KEY_NOT_FOUND, "absent key without 0x2000");
        return std::nullopt;
    }
    std::string buf((size_t)cb + 1, '\x7f');
    int got = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), &buf[0], cb, flags);
    FUZZ_CHECK(got == cb, "read %d after size query %d", got, cb);
    FUZZ_CHECK(strlen(buf.c_str()) == (size_t)cb - 1, "value length differs from result");
    FUZZ_CHECK(buf[(size_t)cb] == '\x7f', "wrote past the buffer size");
    std::string value(buf.c_str());

    std::string small((size_t)cb, '\x7f');
    int tooSmall = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), &small[0], cb - 1, flags);
    FUZZ_CHECK(tooSmall == -1 && VLIBCErrGet() == VLIB_ERR_BUF_TOO_SMALL, "short buffer gave %d",
               tooSmall);
    FUZZ_CHECK(small == std::string((size_t)cb, '\x7f'), "short buffer was written");
    return value;
}

std::map<std::string, std::string> HashToMap(const VLIBSzHash *pHash)
{
    std::map<std::string, std::string> m;
    VLIBSzList *pKeys = VLIBCSzListAlloc(512);
    FUZZ_CHECK(pKeys, "list alloc");
    int n = VLIBCSzHashEnumKey(pHash, &pKeys);
    FUZZ_CHECK(n == pHash->nItem && n == pKeys->nItem, "enum %d keys of %d", n, pHash->nItem);
    for (int i = 0; i < n; ++i) {
        const char *szKey = VLIBCSzListGet(pKeys, i);
        const char *szValue = VLIBCSzHashGetValue(pHash, szKey);
        FUZZ_CHECK(szValue, "enumerated key %s has no value", szKey);
        m[szKey] = szValue;
    }
    VLIBCSzListFree(pKeys);
    return m;
}

void CheckReaders(const std::string &path, const std::string &content, bool blModel,
                  const std::string &key, const char *szDelim, bool blDupWanted)
{
    const std::vector<std::string> lines = SplitLines(content);
    std::vector<std::string> lookups = ModelKeys(content, 8);
    if (!key.empty()) lookups.push_back(key);

    for (const std::string &k : lookups) {
        for (int flags : {0, 1}) {
            std::optional<std::string> got = GetValue(path, k, flags);
            if (blModel) {
                std::optional<std::string> want = ModelGetValue(content, k, flags == 1);
                FUZZ_CHECK(got == want, "key [%s] flags %d: got %s want %s", k.c_str(), flags,
                           got ? got->c_str() : "(absent)", want ? want->c_str() : "(absent)");
            }
        }
        if (!blModel) continue;
        for (size_t i = 0; i < lines.size() && i < 16; ++i) {
            std::string copy = lines[i];
            KvLine kv = ParseKvLine(copy);
            int match = VLIBCFileLineKeyMatch(&copy[0], k.c_str());
            FUZZ_CHECK(match == (!kv.blComment && kv.key == k ? 1 : 0), "line match [%s] [%s]",
                       lines[i].c_str(), k.c_str());
            if (!kv.blComment && kv.blHasEq) {
                FUZZ_CHECK(strlen(copy.c_str()) == kv.cchKeyText, "line not cut after key text");
            }
        }
    }

    // Sections: header lines start with '[' and end (before blanks) with ']'.
    VLIBSzList *pList = VLIBCSzListAlloc(512);
    FUZZ_CHECK(pList && VLIBCSzListPush(&pList, "earlier") == 0, "list setup");
    int nSections = VLIBCFileEnumSection(path.c_str(), &pList);
    if (blModel) {
        std::vector<std::string> want = {"earlier"};
        bool blLongHeader = false;
        for (const std::string &line : lines) {
            std::string t = fuzz::TrimSet(line, " \t\r\n");
            if (line[0] != '[' || t.empty() || t.back() != ']') continue;
            // The 1024-byte header buffer: a longer header fails the call.
            if (line.size() >= 1023) blLongHeader = true;
            want.push_back(t.substr(1, t.size() - 2));
        }
        if (!blLongHeader) {
            FUZZ_CHECK(nSections == (int)want.size(), "sections %d want %zu", nSections,
                       want.size());
            for (size_t i = 0; i < want.size(); ++i)
                FUZZ_CHECK(want[i] == VLIBCSzListGet(pList, (int)i), "section %zu", i);
        }
    }
    VLIBCSzListFree(pList);

    // Raw lines: pieces of at most 1023 bytes, line feeds kept.
    pList = VLIBCSzListAlloc(512);
    FUZZ_CHECK(pList && VLIBCSzListPush(&pList, "earlier") == 0, "list setup");
    FUZZ_CHECK(VLIBCFileReadLines(path.c_str(), &pList) == 0, "read lines failed");
    if (blModel) {
        std::vector<std::string> want = {"earlier"};
        for (const std::string &line : lines)
            for (size_t pos = 0; pos < line.size(); pos += 1023)
                want.push_back(line.substr(pos, 1023));
        FUZZ_CHECK(pList->nItem == (int)want.size(), "lines %d want %zu", pList->nItem,
                   want.size());
        for (size_t i = 0; i < want.size(); ++i)
            FUZZ_CHECK(want[i] == VLIBCSzListGet(pList, (int)i), "line piece %zu", i);
    }
    VLIBCSzListFree(pList);

    // Pairs split at the first '=' (a later pair overwrites an earlier one).
    VLIBSzHash *pHash = VLIBCSzHashAlloc(512);
    FUZZ_CHECK(pHash && VLIBCSzHashSetValue(&pHash, "earlier", "kept") >= 0, "hash setup");
    int nPairs = VLIBCFileGetPair(path.c_str(), &pHash);
    FUZZ_CHECK(nPairs == pHash->nItem, "pair count %d of %d", nPairs, pHash->nItem);
    if (blModel) {
        std::map<std::string, std::string> want = {{"earlier", "kept"}};
        for (const std::string &line : lines) {
            if (line[0] == '#' || line[0] == ';') continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = TrimSpace(line.substr(0, eq));
            if (k.empty()) continue;
            want[k] = TrimSpace(line.substr(eq + 1));
        }
        FUZZ_CHECK(HashToMap(pHash) == want, "pairs differ");
    }
    VLIBCSzHashFree(pHash);

    // Several keys split at a delimiter set, all of them and wanted ones only.
    for (bool blWanted : {false, true}) {
        std::vector<std::string> wanted;
        VLIBSzList *pWanted = nullptr;
        if (blWanted) {
            wanted = ModelKeys(content, 3);
            if (!key.empty()) wanted.push_back(key);
            if (blDupWanted && !wanted.empty()) wanted.push_back(wanted[0]);
            pWanted = VLIBCSzListAlloc(512);
            FUZZ_CHECK(pWanted, "list alloc");
            for (const std::string &w : wanted)
                FUZZ_CHECK(VLIBCSzListPush(&pWanted, w.c_str()) >= 0, "push");
        }
        pHash = VLIBCSzHashAlloc(512);
        FUZZ_CHECK(pHash && VLIBCSzHashSetValue(&pHash, "earlier", "kept") >= 0, "hash setup");
        int n = VLIBCFileGetKeys(path.c_str(), pWanted, &pHash, szDelim);
        FUZZ_CHECK(n == pHash->nItem, "keys count %d of %d", n, pHash->nItem);
        if (blModel) {
            std::map<std::string, std::string> want = {{"earlier", "kept"}};
            std::set<std::string> found;
            for (const std::string &line : lines) {
                if (line[0] == '#' || line[0] == ';') continue;
                size_t b = line.find_first_not_of(szDelim);
                if (b == std::string::npos) continue;
                size_t d = line.find_first_of(szDelim, b);
                if (d == std::string::npos) continue;
                std::string k = TrimSpace(line.substr(b, d - b));
                if (k.empty()) continue;
                if (blWanted) {
                    bool blIsWanted = false;
                    for (const std::string &w : wanted) blIsWanted = blIsWanted || w == k;
                    if (!blIsWanted || found.count(k)) continue;  // first occurrence only
                    found.insert(k);
                }
                want[k] = TrimSpace(line.substr(d + 1));
            }
            FUZZ_CHECK(HashToMap(pHash) == want, "keys differ (delimiters [%s], wanted %d)",
                       szDelim, (int)blWanted);
        }
        VLIBCSzHashFree(pHash);
        VLIBCSzListFree(pWanted);
    }
}

// The documented rewrite: the first line defining key becomes format(key text
// as written, value), later ones are dropped, a missing key is appended.
std::string ModelSetKeyValue(const std::string &content, const std::string &key,
                             const std::string &value, const char *szFormat)
{
    auto format = [&](const std::string &k) {
        int cch = snprintf(nullptr, 0, szFormat, k.c_str(), value.c_str());
        std::string s((size_t)cch + 1, '\0');
        snprintf(&s[0], s.size(), szFormat, k.c_str(), value.c_str());
        s.resize((size_t)cch);
        return s;
    };
    std::string out;
    bool blFound = false;
    for (const std::string &line : SplitLines(content)) {
        KvLine kv = ParseKvLine(line);
        if (kv.blComment || kv.key != key) {
            out += line;
            continue;
        }
        if (blFound) continue;
        blFound = true;
        out += format(line.substr(0, kv.cchKeyText));
    }
    if (!blFound) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += format(key);
    }
    return out;
}

void CheckNoTemporaryLeft(const char *szWhat)
{
    std::vector<std::string> entries = fuzz::ScratchEntries();
    FUZZ_CHECK(entries.size() == 1 && entries[0] == "kv.conf", "%s left %zu entries", szWhat,
               entries.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietSyslog();
    (void)fuzz::ScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t opt0 = data[0];
    const uint8_t opt1 = data[1];
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t nul1 = rest.find('\0');
    std::string key = rest.substr(0, nul1);
    std::string value, content;
    if (nul1 != std::string::npos) {
        size_t nul2 = rest.find('\0', nul1 + 1);
        value =
            rest.substr(nul1 + 1, nul2 == std::string::npos ? std::string::npos : nul2 - nul1 - 1);
        if (nul2 != std::string::npos) content = rest.substr(nul2 + 1);
    }
    const char *szFormat = kFormats[opt0 & 3];
    const char *szDelim = kDelims[(opt0 >> 2) & 3];
    const bool blDupWanted = (opt1 & 1) != 0;
    const bool blNoFile = (opt1 & 2) != 0;  // the writers create the file
    const bool blUseSetKeys = (opt1 & 4) != 0;
    // Comparisons with the line model need text: a NUL byte ends a C string.
    const bool blModel = content.find('\0') == std::string::npos;

    const std::string path = fuzz::ScratchDir() + "/kv.conf";
    (void)unlink(path.c_str());
    if (!blNoFile) {
        FUZZ_CHECK(fuzz::WriteFile(path, content), "cannot write the fixture");
        CheckReaders(path, content, blModel, key, szDelim, blDupWanted);
    } else {
        content.clear();
    }
    // Keys of the old file, only where the line model applies.
    const std::vector<std::string> oldKeys =
        blModel ? ModelKeys(content, 8) : std::vector<std::string>();

    if (!blUseSetKeys) {
        int rc = VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), szFormat);
        // A key the reader could never find again, or a value that would
        // start a line of its own, is refused and the file left as it was.
        if (!KeyRoundTrips(key) || value.find('\n') != std::string::npos) {
            FUZZ_CHECK(rc == -1 && VLIBCErrGet() == 0x0D00,
                       "set of a key [%s] no reader finds: %d err 0x%04X", key.c_str(), rc,
                       VLIBCErrGet());
            std::optional<std::string> now = fuzz::ReadFile(path);
            FUZZ_CHECK(blNoFile ? !now : (now && *now == content),
                       "a refused set changed the file");
            return 0;
        }
        FUZZ_CHECK(rc == 1, "set failed: %d err 0x%04X", rc, VLIBCErrGet());
        CheckNoTemporaryLeft("set");
        // The empty key names no line the format can express; whether a line
        // of nothing but '=' signs "defines" it is left open.
        if (blModel && !key.empty()) {
            std::optional<std::string> now = fuzz::ReadFile(path);
            FUZZ_CHECK(now && *now == ModelSetKeyValue(content, key, value,
                                                       szFormat ? szFormat : "%s=%s\n"),
                       "rewritten file differs from the documented rewrite");
        }
        if (KeyRoundTrips(key) && ValueRoundTrips(value, szFormat)) {
            for (int flags : {0, 1}) {
                std::optional<std::string> got = GetValue(path, key, flags);
                FUZZ_CHECK(got && *got == value, "set [%s]=[%s] reads back [%s] (flags %d)",
                           key.c_str(), value.c_str(), got ? got->c_str() : "(absent)", flags);
            }
        }
        return 0;
    }

    // Several keys: the fuzz key is set, the first key of the file deleted,
    // the second one set to a fixed value.
    VLIBSzHash *pSet = VLIBCSzHashAlloc(512);
    VLIBSzHash *pDelete = VLIBCSzHashAlloc(512);
    FUZZ_CHECK(pSet && pDelete, "hash alloc");
    std::map<std::string, std::string> setKeys;
    std::set<std::string> deleteKeys;
    if (KeyRoundTrips(key) && ValueRoundTrips(value, szFormat)) setKeys[key] = value;
    if (oldKeys.size() > 0 && KeyRoundTrips(oldKeys[0])) deleteKeys.insert(oldKeys[0]);
    if (oldKeys.size() > 1 && KeyRoundTrips(oldKeys[1]) && !setKeys.count(oldKeys[1]))
        setKeys[oldKeys[1]] = "second";
    for (const auto &kv : setKeys)
        FUZZ_CHECK(VLIBCSzHashSetValue(&pSet, kv.first.c_str(), kv.second.c_str()) >= 0, "set");
    for (const std::string &k : deleteKeys)
        FUZZ_CHECK(VLIBCSzHashSetValue(&pDelete, k.c_str(), "") >= 0, "set");

    int n = VLIBCFileSetKeys(path.c_str(), pSet, pDelete, szFormat);
    FUZZ_CHECK(n >= (int)setKeys.size(), "set keys gave %d for %zu keys, err 0x%04X", n,
               setKeys.size(), VLIBCErrGet());
    VLIBCSzHashFree(pSet);
    VLIBCSzHashFree(pDelete);
    CheckNoTemporaryLeft("set keys");
    if (blNoFile) {
        struct stat st;
        FUZZ_CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644,
                   "created file mode %o", (unsigned)st.st_mode & 07777);
    }
    for (int flags : {0, 1}) {
        for (const auto &kv : setKeys) {
            std::optional<std::string> got = GetValue(path, kv.first, flags);
            FUZZ_CHECK(got && *got == kv.second, "set key [%s] reads [%s]", kv.first.c_str(),
                       got ? got->c_str() : "(absent)");
        }
        for (const std::string &k : deleteKeys) {
            if (setKeys.count(k)) continue;
            FUZZ_CHECK(!GetValue(path, k, flags), "deleted key [%s] still there", k.c_str());
        }
        if (!blModel) continue;
        for (const std::string &k : ModelKeys(content, 64)) {
            if (setKeys.count(k) || deleteKeys.count(k)) continue;
            FUZZ_CHECK(GetValue(path, k, flags) == ModelGetValue(content, k, flags == 1),
                       "untouched key [%s] changed", k.c_str());
        }
    }
    return 0;
}
