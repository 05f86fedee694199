/*
 * The commands of flthost. Each takes the loaded module and the arguments
 * after its own name, prints what it did, and returns the process exit
 * status: 0 on success, 1 when the work failed, 2 on a usage error.
 */
#ifndef FLTHOST_COMMANDS_H
#define FLTHOST_COMMANDS_H

#include "filter_module.h"

enum { exitOk = 0, exitFailed = 1, exitUsage = 2 };

int runFilterInfo(const FilterModule &module, int argc, char **argv);
int runEncode(const FilterModule &module, int argc, char **argv);
int runDecode(const FilterModule &module, int argc, char **argv);
int runProbe(const FilterModule &module, int argc, char **argv);
int runInfo(const FilterModule &module, int argc, char **argv);
int runSettings(const FilterModule &module, int argc, char **argv);

#endif
