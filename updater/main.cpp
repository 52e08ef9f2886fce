// Program entry: everything is in UPDTMain so tests can drive the same code.
#include "updater.h"

int main(int argc, char **argv) { return UPDTMain(argc, argv); }
