# The warnings and language flags of the project's own code, shared by the
# cross build (the module, flthost, the tests, the benchmarks) and the
# native test project (tests/native/project). Codec libraries are not ours
# and are compiled without them.
#
# OVF_WARNINGS_AS_ERRORS turns every warning into an error; scripts/test.sh
# (what CI runs) turns it on, so a change that warns fails CI. The code is
# warning-free with both compilers (mingw-w64 GCC for the module, clang for
# the native build).
option(OVF_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)

set(OVF_WARNING_FLAGS -Wall -Wextra)
if(OVF_WARNINGS_AS_ERRORS)
  list(APPEND OVF_WARNING_FLAGS -Werror)
endif()

# C++ as the module writes it: no exceptions, no run-time type information.
set(OVF_CXX_LANGUAGE_FLAGS -fno-exceptions -fno-rtti)

# GoogleTest from Debian's googletest package (its sources), built as part
# of the project that includes this: ovf_add_googletest(BINARY_DIR).
macro(ovf_add_googletest binary_dir)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${binary_dir}" EXCLUDE_FROM_ALL)
endmacro()
