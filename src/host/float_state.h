/*
 * The floating-point environment the module computes in.
 *
 * Every entry point that does floating-point work switches the SSE control
 * and status register to the default (all exceptions masked, round to
 * nearest, no flush-to-zero) on the way in and gives the caller's value back
 * on the way out. The codec then computes the same whatever state the host
 * keeps, cannot trap on an exception the host unmasked, and the host's
 * sticky exception flags stay as they were. The x87 unit does no arithmetic
 * here (everything is built for SSE math), so its control word is left alone.
 */
#ifndef OGGVORBIS_FLT_FLOAT_STATE_H
#define OGGVORBIS_FLT_FLOAT_STATE_H

#include <xmmintrin.h>

/* MXCSR while the module works. */
enum { moduleMxcsr = 0x1F80 };

/* The caller's MXCSR, kept for the way out. */
struct CallerFloatState {
  unsigned int mxcsr;
};

inline CallerFloatState enterModuleFloatState() {
  CallerFloatState caller = {_mm_getcsr()};
  _mm_setcsr(moduleMxcsr);
  return caller;
}

inline void leaveModuleFloatState(CallerFloatState caller) { _mm_setcsr(caller.mxcsr); }

/* Runs work() in the module's environment and returns its result; the body
 * of every entry point that computes in floating point. */
template <typename Work>
auto inModuleFloatState(Work work) -> decltype(work()) {
  const CallerFloatState caller = enterModuleFloatState();
  auto result = work();
  leaveModuleFloatState(caller);
  return result;
}

#endif
