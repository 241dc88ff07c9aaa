# Reads the version from library/version.rc and refuses a resource whose four copies disagree.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../library/version.rc _zelmor_rc)
if(NOT _zelmor_rc MATCHES "\nFILEVERSION[ \t]+([0-9]+),([0-9]+),([0-9]+),([0-9]+)")
  message(FATAL_ERROR "library/version.rc: no FILEVERSION line")
endif()
set(ZELMOR_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
set(_zelmor_commas "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
# The host shows the strings, Windows compares the numbers: a half-done bump
# would ship a DLL that reports two versions.
foreach(_pattern
    "\nPRODUCTVERSION[ \t]+${_zelmor_commas}[ \t\r]*\n"
    "\"FileVersion\",[ \t]+\"${ZELMOR_VERSION}\\\\0\""
    "\"ProductVersion\",[ \t]+\"${ZELMOR_VERSION}\\\\0\"")
  string(REPLACE "." "\\." _pattern "${_pattern}")
  if(NOT _zelmor_rc MATCHES "${_pattern}")
    message(FATAL_ERROR "library/version.rc: FILEVERSION ${ZELMOR_VERSION} is not repeated as ${_pattern}")
  endif()
endforeach()
unset(_zelmor_rc)
