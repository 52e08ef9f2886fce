// The generic stand-in: records its call and answers with the exit code and
// output its rules give; without a rule it succeeds silently.
#include "standin_runtime.h"

int main(int argc, char **argv) {
    std::string self = applsim::StandinSelfPath();
    applsim::StandinRecordCall(self, argc, argv);
    applsim::StandinRule rule;
    if (applsim::StandinFindRule(self, argc, argv, &rule)) return applsim::StandinAnswer(rule);
    return 0;
}
