# Gives FILE the client group GROUP and mode 2755: run with cmake -DFILE=... -DGROUP=... -P.
#
# Only root can give a file a group it is not a member of, so elsewhere the file is left as it is
# (and the helper will not admit it). The mode is set after the group: changing the group clears
# the set-group-ID bit, and a file must never be set-group-ID to any other group.
if(NOT FILE OR NOT GROUP)
  message(FATAL_ERROR "usage: cmake -DFILE=PATH -DGROUP=NAME -P ClientGroup.cmake")
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _failed)
if(_failed OR NOT _uid STREQUAL "0")
  message(STATUS "Not root: ${FILE} keeps its group and is not set-group-ID ${GROUP}")
  return()
endif()
execute_process(COMMAND getent group ${GROUP} RESULT_VARIABLE _missing OUTPUT_QUIET ERROR_QUIET)
if(_missing)
  message(WARNING "There is no group ${GROUP} (scripts/setup or the sysusers.d file makes it): "
                  "${FILE} is not set-group-ID, and the helper will not admit it")
  return()
endif()
execute_process(COMMAND chgrp ${GROUP} ${FILE} RESULT_VARIABLE _failed ERROR_VARIABLE _errors)
if(_failed)
  message(FATAL_ERROR "chgrp ${GROUP} ${FILE} failed: ${_errors}")
endif()
execute_process(COMMAND chmod 2755 ${FILE} RESULT_VARIABLE _failed ERROR_VARIABLE _errors)
if(_failed)
  message(FATAL_ERROR "chmod 2755 ${FILE} failed: ${_errors}")
endif()
