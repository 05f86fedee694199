# THIRD-PARTY-NOTICES.txt for the two files that ship, made from their link
# maps by scripts/third_party_notices.py: every library member linked in is
# traced to its package and that package's copyright and licence texts.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(OVF_NOTICES_FILE "${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt")
add_custom_command(
  OUTPUT "${OVF_NOTICES_FILE}"
  COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/third_party_notices.py"
    "${OVF_NOTICES_FILE}" "${OVF_DEPS_PREFIX}/share/notices" "${PROJECT_BINARY_DIR}"
    "oggvorbis.flt=${PROJECT_BINARY_DIR}/bin/oggvorbis.flt.map"
    "flthost.exe=${PROJECT_BINARY_DIR}/bin/flthost.exe.map"
  DEPENDS oggvorbis flthost "${PROJECT_SOURCE_DIR}/scripts/third_party_notices.py"
  COMMENT "Writing THIRD-PARTY-NOTICES.txt from the link maps")
add_custom_target(third_party_notices ALL DEPENDS "${OVF_NOTICES_FILE}")
