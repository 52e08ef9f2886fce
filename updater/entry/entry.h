// The tool's entry: the command line, its mode flags, and the choice of the
// one run mode this process performs.
#ifndef UPDATER_ENTRY_ENTRY_H
#define UPDATER_ENTRY_ENTRY_H


// Per-run mode flags kept by the option parser (the run settings above are
// set by it too).
struct UPDTModeFlags {
    bool blCheckDisk;        // -d: check the system on disk (network install only)
    bool blRecover;          // -a: verify the recover patch under szRecoverRootArg
    bool blPrecheck;         // -p: compatibility precheck
    bool blHookPre;          // -k pre
    bool blHookPost;         // -k post
    bool blSilentFinish;     // -s: the last record of a successful update says "S"
    bool blDecompress;       // -x: always decompress the root archive when staging
    bool blMigrationBackup;  // -i: system-migration backup even in a small update
    bool blSmallUpdate;      // -r: small update
    const char *szRecoverRootArg;  // argument of -a as given, uncut (it lives in argv)
};
extern UPDTModeFlags stModeFlags;

// What the option parser asks the entry point to do next.
enum UPDTParseResult {
    UPDT_PARSE_RUN = 0,      // options read: choose the run mode
    UPDT_PARSE_HELP,         // -h: banner and usage, exit 0
    UPDT_PARSE_BIOS,         // -b DIR: szPatchDir set, BIOS update
    UPDT_PARSE_FACTORY,      // -f DIR: szPatchDir set, factory-partition update
    UPDT_PARSE_BAD_OPTION,   // unknown option or missing argument
    UPDT_PARSE_BAD_HOOK,     // -k with a value other than "pre" or "post"
};

// Parses the command line in order into the run settings and *pFlags (both
// expected at their start values). Stops at the first option that acts at
// once (-h, -b, -f) or is invalid, so later options are not read. On
// UPDT_PARSE_BAD_OPTION *pBadChar receives the parser's character ('?').
UPDTParseResult UPDTParseOptions(int argc, char **argv, UPDTModeFlags *pFlags, int *pBadChar);

// Entry point. Returns the exit status (-1 shows as 255).
int UPDTMain(int argc, char **argv);

#endif  // UPDATER_ENTRY_ENTRY_H
