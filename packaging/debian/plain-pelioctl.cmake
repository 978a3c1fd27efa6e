# Run by CPack on the staged tree before it is packed: pelioctl loses the set-group-ID bit the
# install step gave it, since the package's files all belong to root and the group exists only
# once postinst has run. Never ship a file set-group-ID root.
file(GLOB_RECURSE _staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/pelioctl" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/pelioctl")
foreach(_file IN LISTS _staged)
  if(_file MATCHES "/${CPACK_PELIO_PELIOCTL}$" AND NOT IS_DIRECTORY "${_file}")
    execute_process(COMMAND chmod 0755 "${_file}" RESULT_VARIABLE _failed)
    if(_failed)
      message(FATAL_ERROR "chmod 0755 ${_file} failed")
    endif()
  endif()
endforeach()
