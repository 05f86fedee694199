# Compiler and linker flags shared by the module, the stand-in host and the
# tests.
#
# SSE2 is the baseline of every machine the host runs on. Two hazards:
#  - -ffast-math on a *link* line pulls in crtfastmath.o, whose start-up code
#    switches on flush-to-zero and denormals-are-zero in the host's MXCSR
#    when the module loads. It is never used here, not even when compiling
#    the module itself (only the codec libraries are compiled with it, see
#    scripts/setup.sh).
#  - With -msse2, mingw GCC realigns the stack where a function needs 16-byte
#    alignment, since a host may call with a stack aligned to 4 bytes only.
#    Never pass -mno-stackrealign.
set(OVF_ARCH_FLAGS -msse2 -mfpmath=sse)

include("${CMAKE_CURRENT_LIST_DIR}/Warnings.cmake")
add_library(ovf_build_flags INTERFACE)
target_compile_options(ovf_build_flags INTERFACE
  ${OVF_ARCH_FLAGS}
  ${OVF_WARNING_FLAGS}
  "$<$<COMPILE_LANGUAGE:CXX>:${OVF_CXX_LANGUAGE_FLAGS}>"
  # Source paths recorded by the compiler (__FILE__, debug information) are
  # relative to the checkout, so a build is the same in every folder.
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
target_include_directories(ovf_build_flags INTERFACE "${PROJECT_SOURCE_DIR}/src")
# Everything is linked statically: the module and the programs import only
# Windows system DLLs.
target_link_options(ovf_build_flags INTERFACE -static -static-libgcc -static-libstdc++)
