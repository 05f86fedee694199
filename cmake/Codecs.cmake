# libogg, libvorbis, libvorbisenc, libvorbisfile, speexdsp (for its
# resampler), libopus with opusfile (Ogg Opus) and libFLAC (FLAC in Ogg),
# cross-built as static libraries from Debian's source packages
# by scripts/setup.sh.
set(OVF_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build/deps/prefix" CACHE PATH
    "Where scripts/setup.sh installed the cross-built codec libraries")
include("${CMAKE_CURRENT_LIST_DIR}/CodecSources.cmake")

foreach(_lib ogg vorbis vorbisenc vorbisfile speexdsp opus opusfile FLAC)
  set(_path "${OVF_DEPS_PREFIX}/lib/lib${_lib}.a")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "${_path} is missing: run scripts/setup.sh first")
  endif()
  add_library(codec::${_lib} STATIC IMPORTED)
  set_target_properties(codec::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_path}"
    INTERFACE_INCLUDE_DIRECTORIES "${OVF_DEPS_PREFIX}/include")
endforeach()
set_property(TARGET codec::vorbis PROPERTY INTERFACE_LINK_LIBRARIES codec::ogg)
set_property(TARGET codec::vorbisenc PROPERTY INTERFACE_LINK_LIBRARIES codec::vorbis)
set_property(TARGET codec::vorbisfile PROPERTY INTERFACE_LINK_LIBRARIES codec::vorbis)
# opusfile's header includes libopus's by their bare names.
set_property(TARGET codec::opusfile APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${OVF_DEPS_PREFIX}/include/opus")
set_property(TARGET codec::opusfile PROPERTY INTERFACE_LINK_LIBRARIES codec::opus codec::ogg)
set_property(TARGET codec::FLAC PROPERTY INTERFACE_LINK_LIBRARIES codec::ogg)
