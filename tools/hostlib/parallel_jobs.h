/*
 * Runs independent jobs on worker threads. Each job gets its own module
 * handle inside the job function; handles share nothing, so jobs need no
 * locks of their own.
 */
#ifndef OVF_HOSTLIB_PARALLEL_JOBS_H
#define OVF_HOSTLIB_PARALLEL_JOBS_H

#include <functional>

/* The number of processors the process may use (its affinity mask), at
 * least 1. */
int processorCount();

/* Calls job(i) for i in 0..jobCount-1 on up to workers threads (1 runs
 * everything on the calling thread) and returns how many returned false. */
int runParallelJobs(int jobCount, int workers, const std::function<bool(int)> &job);

#endif
