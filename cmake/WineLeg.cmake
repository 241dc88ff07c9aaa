# The Wine leg: the DLL and its test host are cross-built in a tree of their own
# and that tree's tests run through Wine; one native test drives them, so a
# single ctest run covers both builds.
set(_wine_ok FALSE)
find_program(ZELMOR_MINGW_CXX i686-w64-mingw32-g++-win32)
find_program(ZELMOR_WINE wine)
find_program(ZELMOR_WINESERVER wineserver)
if(ZELMOR_MINGW_CXX AND ZELMOR_WINE AND ZELMOR_WINESERVER)
  set(_wine_ok TRUE)
endif()

if(ZELMOR_WINE_LEG STREQUAL "ON" AND NOT _wine_ok)
  message(FATAL_ERROR "The Wine leg needs i686-w64-mingw32-g++-win32, wine and wineserver "
                      "(Debian: g++-mingw-w64-i686, wine, wine32:i386)")
endif()

if(_wine_ok AND NOT ZELMOR_WINE_LEG STREQUAL "OFF")
  include(ExternalProject)
  set(ZELMOR_WIN32_DIR ${CMAKE_BINARY_DIR}/win32)
  ExternalProject_Add(zelmor_win32
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${ZELMOR_WIN32_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
               -DCMAKE_BUILD_TYPE=Release
               -DZELMOR_WERROR=${ZELMOR_WERROR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS TRUE
    USES_TERMINAL_BUILD TRUE)
  add_test(NAME wine_leg
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${ZELMOR_WIN32_DIR} --output-on-failure
            --timeout 1200)
  set_tests_properties(wine_leg PROPERTIES TIMEOUT 2400 LABELS wine)
else()
  message(WARNING "Wine leg disabled: Zelmor_Dll.dll is neither built nor tested")
endif()
