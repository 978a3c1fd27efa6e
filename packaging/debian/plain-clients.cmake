# Run by CPack on the staged tree before it is packed: the clients lose the set-group-ID bit the
# install step gave them, since the package's files all belong to root and the client group exists
# only once postinst has run. Never ship a file set-user-ID or set-group-ID root.
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type f -perm /6000 -exec chmod ug-s {} +
                RESULT_VARIABLE _failed)
if(_failed)
  message(FATAL_ERROR "clearing set-ID bits in ${CPACK_TEMPORARY_INSTALL_DIRECTORY} failed")
endif()
