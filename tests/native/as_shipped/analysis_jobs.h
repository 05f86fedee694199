/*
 * Debian's libvorbis as shipped has no staged analysis: this declares the
 * part of our patches' interface that the writer calls, so that the
 * module's sources build over that library unchanged (force-included
 * there). vorbis_analysis_set_staged refuses, so the writer starts no
 * worker and analyses every block whole on its own thread, the library's
 * original loop; the stage calls are never made.
 */
#ifndef OVF_AS_SHIPPED_ANALYSIS_JOBS_H
#define OVF_AS_SHIPPED_ANALYSIS_JOBS_H

#include <vorbis/codec.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers OV_EINVAL: the library has no stages. */
int vorbis_analysis_set_staged(vorbis_dsp_state *v);
/* Never called (nothing is staged); they answer OV_EINVAL. */
int vorbis_analysis_transform(vorbis_block *vb);
int vorbis_analysis_carry(vorbis_block *vb);
int vorbis_analysis_code(vorbis_block *vb);

#ifdef __cplusplus
}
#endif

#endif
