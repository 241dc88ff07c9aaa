# cmake --install: the three shared objects with versioned sonames, their C headers, pkg-config and CMake package files, the command and its man page.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The soname carries the major version only: a consumer linked against 1.x
# keeps loading any later 1.y.z, and a 2.0 can sit beside it.
set(_zelmor_so_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set_target_properties(Zelmor_Dll zelmor_readings zelmor_hostloop PROPERTIES
  VERSION ${_zelmor_so_version} SOVERSION ${PROJECT_VERSION_MAJOR})
# The readings layer needs libZelmor_Dll.so beside it wherever the pair is
# installed; a consumer's own run path does not reach a library's dependencies.
set_target_properties(zelmor_readings PROPERTIES EXPORT_NAME readings INSTALL_RPATH "$ORIGIN")
set_target_properties(zelmor_hostloop PROPERTIES EXPORT_NAME hostloop INSTALL_RPATH "$ORIGIN")

# Headers under one folder of their own, named as a C user includes them:
# <zelmor.h> for the exports, <readings/...> for the readings layer.
set(_zelmor_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/zelmor)
install(TARGETS Zelmor_Dll zelmor_readings zelmor_hostloop EXPORT ZelmorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${_zelmor_include_dir})
install(FILES ${PROJECT_SOURCE_DIR}/library/zelmor.h ${PROJECT_SOURCE_DIR}/library/export.h
        DESTINATION ${_zelmor_include_dir})
# The readings layer's C headers only; its C++ headers are internal.
file(GLOB _zelmor_readings_headers CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/readings/*_c.h ${PROJECT_SOURCE_DIR}/readings/zelmor_readings.h)
install(FILES ${_zelmor_readings_headers} DESTINATION ${_zelmor_include_dir}/readings)
install(FILES ${PROJECT_SOURCE_DIR}/hostloop/zelmor_hostloop.h DESTINATION ${_zelmor_include_dir}/hostloop)

# pkg-config files that find their prefix from where they lie, so that an
# installed tree can be moved or unpacked elsewhere.
set(_zelmor_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZELMOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _zelmor_up /root/${_zelmor_pc_dir} /root)
  string(REGEX REPLACE "/$" "" _zelmor_up "${_zelmor_up}")
  set(ZELMOR_PC_PREFIX "\${pcfiledir}/${_zelmor_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(ZELMOR_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(ZELMOR_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
foreach(_pc zelmor zelmor-readings)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc DESTINATION ${_zelmor_pc_dir})
endforeach()

# find_package(Zelmor): the imported targets Zelmor::Zelmor_Dll, Zelmor::readings and Zelmor::hostloop.
set(_zelmor_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Zelmor)
install(EXPORT ZelmorTargets NAMESPACE Zelmor:: DESTINATION ${_zelmor_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZelmorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/ZelmorConfig.cmake INSTALL_DESTINATION ${_zelmor_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/ZelmorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/ZelmorConfig.cmake ${PROJECT_BINARY_DIR}/cmake/ZelmorConfigVersion.cmake
        DESTINATION ${_zelmor_cmake_dir})

if(TARGET zelmor)
  # The command finds its library relative to itself, in any prefix.
  set_target_properties(zelmor PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS zelmor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The media subcommands' module, where the command looks for it (cli/).
  set_target_properties(zelmor_media PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS zelmor_media LIBRARY DESTINATION ${ZELMOR_MEDIA_INSTALL_DIR})

  # The man page is the command's own --help, so the two cannot drift apart.
  # It is run by its plain name from PATH, which is how the usage line names it.
  find_program(ZELMOR_HELP2MAN help2man)
  if(ZELMOR_HELP2MAN)
    set(_zelmor_man ${PROJECT_BINARY_DIR}/cli/zelmor.1)
    add_custom_command(OUTPUT ${_zelmor_man}
      COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:zelmor>:$ENV{PATH}"
              ${ZELMOR_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
              "--name=the Zelmor_Dll generator and acquisition analysis on the command line"
              --output=${_zelmor_man} zelmor
      DEPENDS zelmor VERBATIM)
    add_custom_target(zelmor_man_page ALL DEPENDS ${_zelmor_man})
    install(FILES ${_zelmor_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(WARNING "help2man not found (scripts/install-deps.sh installs it): no man page for zelmor")
  endif()
endif()
