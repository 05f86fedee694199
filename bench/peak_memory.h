/*
 * Peak memory of the running process as Windows reports it. Under Wine the
 * working set is the resident size of the whole Wine process (its own DLLs
 * included), so compare runs with each other rather than with a native tool.
 */
#ifndef OVF_BENCH_PEAK_MEMORY_H
#define OVF_BENCH_PEAK_MEMORY_H

#include <stdio.h>

/* Prints one line "peak-memory working-set=B pagefile=B" to out. */
void printPeakMemory(FILE *out);

#endif
