# Turns one scdoc page into compressed roff: cmake -DSCDOC=... -DSOURCE=... -DOUTPUT=... -P render.cmake
get_filename_component(_roff "${OUTPUT}" NAME_WLE)
get_filename_component(_dir "${OUTPUT}" DIRECTORY)
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${_dir}/${_roff}"
                RESULT_VARIABLE _failed ERROR_VARIABLE _errors)
if(_failed)
  message(FATAL_ERROR "scdoc ${SOURCE}: ${_errors}")
endif()
# -n: no name or time stamp, so the same page compresses to the same bytes.
execute_process(COMMAND gzip -9 -n -f "${_dir}/${_roff}" RESULT_VARIABLE _failed ERROR_VARIABLE _errors)
if(_failed)
  message(FATAL_ERROR "gzip ${_dir}/${_roff}: ${_errors}")
endif()
