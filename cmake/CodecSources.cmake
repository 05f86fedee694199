# The Debian source trees that scripts/setup.sh unpacked and patched, shared
# by the cross build (the vendor string of libvorbis, cmake/Version.cmake)
# and the native test project (which compiles libogg, libvorbis, speexdsp's
# resampler and opusfile from them). Each tree is found by its package name,
# so a new version in setup.sh needs no change here.
if(NOT DEFINED OVF_DEPS_SOURCE_DIR)
  get_filename_component(_ovf_repository "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(OVF_DEPS_SOURCE_DIR "${_ovf_repository}/build/deps/src" CACHE PATH
      "Where scripts/setup.sh unpacked the Debian source packages")
endif()

# Sets var to the unpacked tree of the source package (libvorbis for
# libvorbis-1.3.7), or to "" when setup.sh has not unpacked it.
function(ovf_codec_source_tree var package)
  file(GLOB _trees LIST_DIRECTORIES true "${OVF_DEPS_SOURCE_DIR}/${package}-[0-9]*")
  set(_found "")
  foreach(_tree ${_trees})
    if(IS_DIRECTORY "${_tree}")
      set(_found "${_tree}")
    endif()
  endforeach()
  set(${var} "${_found}" PARENT_SCOPE)
endfunction()
