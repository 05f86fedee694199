/*
 * Debian's libvorbis as shipped has no analysis jobs: this declares the
 * part of our patch's interface that the writer calls, so that the module's
 * sources build over that library unchanged (force-included there). The
 * writer then attaches no runner and encodes every block on its own
 * thread, the library's original loop.
 */
#ifndef OVF_AS_SHIPPED_ANALYSIS_JOBS_H
#define OVF_AS_SHIPPED_ANALYSIS_JOBS_H

#include <vorbis/codec.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vorbis_analysis_job)(void *arg, int index, int thread);
typedef void (*vorbis_job_runner)(void *context, vorbis_analysis_job job, void *arg, int count);
/* Takes no runner and answers 0: the jobs run in turn, as the library does. */
int vorbis_analysis_set_job_runner(vorbis_dsp_state *v, vorbis_job_runner runner, void *context,
                                   int threads);

#ifdef __cplusplus
}
#endif

#endif
