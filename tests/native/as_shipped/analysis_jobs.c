/*
 * Refuses each staged-analysis call with OV_EINVAL, never touching the state or block passed in.
 */
#include "analysis_jobs.h"

int vorbis_analysis_set_staged(vorbis_dsp_state *v) {
  (void)v;
  return OV_EINVAL;
}

int vorbis_analysis_transform(vorbis_block *vb) {
  (void)vb;
  return OV_EINVAL;
}

int vorbis_analysis_carry(vorbis_block *vb) {
  (void)vb;
  return OV_EINVAL;
}

int vorbis_analysis_code(vorbis_block *vb) {
  (void)vb;
  /* Negative like other libvorbis errors; zero would read as success. */
  return OV_EINVAL;
}
