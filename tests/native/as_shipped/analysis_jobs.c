/*
 * Links the runner call to a stub that leaves the encoder state untouched.
 */
#include "analysis_jobs.h"

int vorbis_analysis_set_job_runner(vorbis_dsp_state *v, vorbis_job_runner runner, void *context,
                                   int threads) {
  (void)v;
  (void)runner;
  (void)context;
  (void)threads;
  return 0;
}
