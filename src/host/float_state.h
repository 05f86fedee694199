/*
 * The floating-point environment the module computes in.
 *
 * The codec's own arithmetic is built for SSE, but the C runtime's pow, log,
 * exp, sin, cos and atan compute on the x87 unit: in codebook, MDCT and
 * window set-up, in the encoder's psychoacoustic set-up and on every block
 * of a floor-0 stream. Both units therefore run in their default state while
 * the module works, whatever the host keeps in them.
 *
 * Every entry point that does floating-point work, on the way in:
 *  - keeps the caller's whole x87 environment (control, status and tag
 *    words) and its MXCSR;
 *  - clears the x87 exception flags, so that an exception the host left
 *    pending under an unmasked control word cannot trap inside the module;
 *  - loads the x87 control word 0x037F (every exception masked, 64-bit
 *    precision, round to nearest) and the MXCSR 0x1F80 (every exception
 *    masked, round to nearest, no flush-to-zero, no flag raised);
 * and on the way out gives the caller back exactly what it had, flags
 * included: nothing the module raised surfaces in the host, and nothing the
 * host raised or left pending is lost. The codec then gives the same bytes
 * whatever state the host keeps, and cannot trap on an exception the host
 * unmasked.
 *
 * The guard covers the calling thread only. A thread the module starts
 * begins in the system's state for new threads (on Windows the x87 control
 * word 0x027F, 53-bit precision), not in this one: its body needs the same
 * guard.
 */
#ifndef OGGVORBIS_FLT_FLOAT_STATE_H
#define OGGVORBIS_FLT_FLOAT_STATE_H

#include <stdint.h>
#include <xmmintrin.h>

/* MXCSR while the module works. */
enum { moduleMxcsr = 0x1F80 };

/* x87 control word while the module works (what fninit sets). */
static const uint16_t moduleX87Control = 0x037F;

/* The x87 environment as fnstenv stores it with 32-bit operands (28 bytes);
 * the register stack itself is empty at every call, so this is all of it. */
struct X87Environment {
  uint16_t control, reserved0;
  uint16_t status, reserved1;
  uint16_t tags, reserved2;
  uint32_t instructionOffset;
  uint32_t instructionSelectorAndOpcode;
  uint32_t operandOffset;
  uint32_t operandSelector;
};

/* The caller's state, kept for the way out. */
struct CallerFloatState {
  X87Environment x87;
  unsigned int mxcsr;
};

inline CallerFloatState enterModuleFloatState() {
  CallerFloatState caller;
  /* fnstenv also masks every x87 exception, so nothing can trap between it
   * and the control word below; fnclex drops the caller's flags (kept in
   * the copy). Neither waits for a pending exception. */
  __asm__ volatile("fnstenv %0" : "=m"(caller.x87) : : "memory");
  __asm__ volatile("fnclex" : : : "memory");
  __asm__ volatile("fldcw %0" : : "m"(moduleX87Control) : "memory");
  caller.mxcsr = _mm_getcsr();
  _mm_setcsr(moduleMxcsr);
  return caller;
}

inline void leaveModuleFloatState(const CallerFloatState &caller) {
  _mm_setcsr(caller.mxcsr);
  __asm__ volatile("fldenv %0" : : "m"(caller.x87) : "memory");
}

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
