# Installation: the tools, the client library with its headers, and a CMake package for client code.
#
# bin/pelioctl, bin/pelio-codesign; libexec/pelio-helper and the systemd units come from
# packaging/. The client library and the two archives it builds on (lib/libPelio*.a), the headers a
# client includes and lib/cmake/Pelio, so that a client project can say find_package(Pelio) and
# link Pelio::PelioClient. Nothing of the helper's platform layer is installed: a client needs
# neither OpenSSL nor libsystemd, and only pelioctl's live view uses curses. The client library's
# files are the install component dev (the package libpelio-dev); the rest is pelio.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELIO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Pelio" CACHE STRING
    "Where the CMake package of the client library is installed, relative to the install prefix")

# pelioctl's signature covers every byte before it, so the installed copy must be the built file
# unchanged. Rewriting the RPATH at install would edit those bytes; building with the install
# RPATH (which keeps the link directories outside the build tree, so the built file still runs)
# leaves nothing to rewrite.
foreach(_tool IN ITEMS pelioctl pelioctl-view pelio-exporter pelio-codesign pelio-helper)
  if(TARGET ${_tool})
    set_target_properties(${_tool} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH_USE_LINK_PATH ON)
  endif()
endforeach()

# pelioctl executes pelioctl-view, which must lie beside it, for the commands that read snapshots.
foreach(_client IN ITEMS pelioctl pelioctl-view pelio-exporter)
  if(TARGET ${_client})
    install(TARGETS ${_client} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Check the copy that was installed, with the tool that was installed beside it: an install step
    # that changed its bytes must fail here, not at the helper's door.
    install(CODE "
      set(_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_client}\")
      execute_process(COMMAND \"$<TARGET_FILE:pelio-codesign>\" verify \"\${_installed}\"
                      RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
      if(NOT _result EQUAL 0)
        message(FATAL_ERROR \"the installed ${_client} no longer verifies: \${_out}\")
      endif()
      # Installed files get a fresh owner and mode, so the client group is given again.
      execute_process(COMMAND \"${CMAKE_COMMAND}\" -DFILE=\${_installed} -DGROUP=${PELIO_CLIENT_GROUP}
                              -P \"${PELIO_CLIENT_GROUP_SCRIPT}\" RESULT_VARIABLE _result)
      if(NOT _result EQUAL 0)
        message(FATAL_ERROR \"giving the installed ${_client} the group ${PELIO_CLIENT_GROUP} failed\")
      endif()")
  endif()
endforeach()
if(TARGET pelio-codesign)
  install(TARGETS pelio-codesign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET PelioClient)
  # The client library is static, so the two it builds on are installed with it.
  foreach(_library IN ITEMS PelioShared PelioClientPlatform PelioClient)
    target_include_directories(${_library} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endforeach()
  if(PELIO_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    # The archives were compiled for the sanitizers and need their run-time libraries at link time.
    target_link_options(PelioShared INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endif()
  if(PELIO_TSAN)
    target_link_options(PelioShared INTERFACE $<INSTALL_INTERFACE:-fsanitize=thread>)
  endif()

  install(TARGETS PelioClient PelioClientPlatform PelioShared
          EXPORT PelioTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/Sources/PelioClient ${PROJECT_SOURCE_DIR}/Sources/PelioShared
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev
          FILES_MATCHING PATTERN "*.h")
  # Found beside HelperProtocol.h, which includes it by its bare name.
  install(FILES ${PROJECT_BINARY_DIR}/Sources/generated/PelioBuildConfig.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/PelioShared COMPONENT dev)

  install(EXPORT PelioTargets NAMESPACE Pelio:: DESTINATION ${PELIO_INSTALL_CMAKEDIR} COMPONENT dev)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PelioConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/cmake/PelioConfig.cmake
                                INSTALL_DESTINATION ${PELIO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/PelioConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  # pelio_sign_target for client projects, pointing at the pelio-codesign installed with it.
  file(RELATIVE_PATH PELIO_PACKAGE_TO_PREFIX "/prefix/${PELIO_INSTALL_CMAKEDIR}" "/prefix")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/PelioSignTarget.cmake.in ${PROJECT_BINARY_DIR}/cmake/PelioSignTarget.cmake @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/PelioConfig.cmake ${PROJECT_BINARY_DIR}/cmake/PelioConfigVersion.cmake
                ${PROJECT_BINARY_DIR}/cmake/PelioSignTarget.cmake
          DESTINATION ${PELIO_INSTALL_CMAKEDIR} COMPONENT dev)
endif()
