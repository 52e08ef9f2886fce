// The named exit statuses against the manual page's EXIT STATUS section: a
// status the tool can return must be documented, and the page must not
// promise a status the tool does not have.
#include <ctype.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exit_status.h"

namespace {

struct NamedStatus {
    const char *szName;
    int status;    // as the process exits with it (0..255)
    bool blWhole;  // one of the whole update's statuses
};

#define UPDT_TEST_NAMED_STATUS(name, value, whole) NamedStatus{#name, (value)&0xff, (whole)},
const std::vector<NamedStatus> kNamedStatuses = {UPDT_EXIT_STATUS_LIST(UPDT_TEST_NAMED_STATUS)};
#undef UPDT_TEST_NAMED_STATUS

// The manual page's EXIT STATUS section, split into its two lists.
struct ExitStatusSection {
    std::set<int> wholeTags;           // the statuses tagged in "Whole update"
    std::string otherModesText;        // the source of "Other modes"
    std::vector<std::string> badTags;  // "Whole update" tags that are not numbers
};

// Every unsigned number in a line of roff source.
std::vector<int> NumbersIn(const std::string &line)
{
    std::vector<int> numbers;
    for (size_t i = 0; i < line.size();) {
        if (!isdigit((unsigned char)line[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < line.size() && isdigit((unsigned char)line[end])) ++end;
        numbers.push_back(std::stoi(line.substr(i, end - i)));
        i = end;
    }
    return numbers;
}

ExitStatusSection ReadExitStatusSection(const std::string &path)
{
    ExitStatusSection section;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    enum { kBefore, kWhole, kOther, kAfter } where = kBefore;
    bool blTagNext = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            // The section opens with the whole update's list; the next
            // section ends it.
            if (line == ".SH EXIT STATUS")
                where = kWhole;
            else if (where != kBefore)
                where = kAfter;
            continue;
        }
        if (where == kAfter || where == kBefore) continue;
        if (line == ".SS Whole update") {
            where = kWhole;
            continue;
        }
        if (line == ".SS Other modes") {
            where = kOther;
            continue;
        }
        if (line == ".TP") {
            blTagNext = true;
            continue;
        }
        if (where == kWhole && blTagNext) {
            std::vector<int> numbers = NumbersIn(line);
            if (numbers.empty()) section.badTags.push_back(line);
            section.wholeTags.insert(numbers.begin(), numbers.end());
        } else if (where == kOther) {
            section.otherModesText += line + "\n";
        }
        blTagNext = false;
    }
    return section;
}

bool MentionsNumber(const std::string &text, int number)
{
    for (int n : NumbersIn(text))
        if (n == number) return true;
    return false;
}

TEST(ExitStatus, ManualPageDocumentsExactlyTheNamedSet)
{
    const ExitStatusSection section = ReadExitStatusSection(UPDT_MANUAL_PAGE);
    ASSERT_FALSE(section.wholeTags.empty())
        << "no EXIT STATUS / Whole update list in " UPDT_MANUAL_PAGE;
    EXPECT_TRUE(section.badTags.empty())
        << "first tag without a status: " << section.badTags.front();

    std::map<int, std::string> namedWhole;
    for (const NamedStatus &named : kNamedStatuses) {
        SCOPED_TRACE(named.szName);
        if (named.blWhole) {
            namedWhole[named.status] += std::string(named.szName) + " ";
            EXPECT_EQ(section.wholeTags.count(named.status), 1u)
                << named.status << " is not in the manual page's whole-update list";
        } else {
            EXPECT_EQ(section.wholeTags.count(named.status), 0u)
                << named.status << " belongs to another mode, not the whole update";
            EXPECT_TRUE(MentionsNumber(section.otherModesText, named.status))
                << named.status << " is not mentioned among the other modes";
        }
    }
    for (int documented : section.wholeTags)
        EXPECT_EQ(namedWhole.count(documented), 1u)
            << "the manual page documents " << documented << ", which has no name";
}

// Two names share a value only where one status stands for two causes.
TEST(ExitStatus, NamedSetIsConsistent)
{
    std::map<int, std::vector<std::string>> byValue;
    for (const NamedStatus &named : kNamedStatuses) byValue[named.status].push_back(named.szName);
    for (const auto &entry : byValue) {
        if (entry.first == UPDT_ERR_NO_SPACE) {
            EXPECT_EQ(entry.second,
                      (std::vector<std::string>{"UPDT_ERR_NO_SPACE", "UPDT_ERR_INSTALL"}));
        } else {
            EXPECT_EQ(entry.second.size(), 1u) << "status " << entry.first << " has several names";
        }
    }
}

}  // namespace
