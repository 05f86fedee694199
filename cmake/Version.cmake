# The project's version, copyright line and the vendor string of the libvorbis
# it is built with, as a header for C, C++ and the resource scripts
# (ovf_version.h, in the build tree), and as a plain file for the scripts
# (version.txt).
set(OVF_PACKAGE_NAME "oggvorbis-flt")
set(OVF_COPYRIGHT "Copyright (c) 2026 The oggvorbis.flt authors")

# The vendor string libvorbis writes into every comment header, read from the
# very source tree that scripts/setup.sh built. A test checks it against the
# header the module writes.
ovf_codec_source_tree(_ovf_vorbis_tree libvorbis)
set(_ovf_vorbis_info "${_ovf_vorbis_tree}/lib/info.c")
if(NOT _ovf_vorbis_tree OR NOT EXISTS "${_ovf_vorbis_info}")
  message(FATAL_ERROR "no libvorbis sources under ${OVF_DEPS_SOURCE_DIR}: run scripts/setup.sh first")
endif()
file(STRINGS "${_ovf_vorbis_info}" _ovf_vendor_line REGEX "^#define ENCODE_VENDOR_STRING ")
string(REGEX REPLACE "^#define ENCODE_VENDOR_STRING \"(.*)\".*$" "\\1" OVF_LIBVORBIS_VENDOR "${_ovf_vendor_line}")
if(OVF_LIBVORBIS_VENDOR STREQUAL "" OR OVF_LIBVORBIS_VENDOR STREQUAL "${_ovf_vendor_line}")
  message(FATAL_ERROR "no ENCODE_VENDOR_STRING in ${_ovf_vorbis_info}")
endif()

set(OVF_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${OVF_GENERATED_DIR}/ovf_version.h" @ONLY)
file(WRITE "${PROJECT_BINARY_DIR}/version.txt" "${PROJECT_VERSION}\n")
