// The tool's entry: the command line, which it reads into the run settings
// and the mode flags, and the choice of the one run mode this process performs.
#ifndef UPDATER_ENTRY_ENTRY_H
#define UPDATER_ENTRY_ENTRY_H

// The mode flags (UPDTModeFlags) that the parser fills live with the run
// settings it sets, in common/settings.h.
#include "common/settings.h"

// What the option parser asks the entry point to do next.
enum UPDTParseResult {
    UPDT_PARSE_RUN = 0,     // options read: choose the run mode
    UPDT_PARSE_HELP,        // -h: banner and usage, exit 0
    UPDT_PARSE_BIOS,        // -b DIR: szPatchDir set, BIOS update
    UPDT_PARSE_FACTORY,     // -f DIR: szPatchDir set, factory-partition update
    UPDT_PARSE_BAD_OPTION,  // unknown option or missing argument
    UPDT_PARSE_BAD_HOOK,    // -k with a value other than "pre" or "post"
};

// Parses the command line in order into the run settings and *pFlags (both
// expected at their start values). Stops at the first option that acts at
// once (-h, -b, -f) or is invalid, so later options are not read. On
// UPDT_PARSE_BAD_OPTION *pBadChar receives the parser's character ('?').
UPDTParseResult UPDTParseOptions(int argc, char **argv, UPDTModeFlags *pFlags, int *pBadChar);

// Entry point. Returns the exit status (-1 shows as 255).
int UPDTMain(int argc, char **argv);

#endif  // UPDATER_ENTRY_ENTRY_H
