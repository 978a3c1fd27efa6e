# Development signing identity and the signing of the client tools.
# pelio_use_anchor(target): compiles the trust anchor into target.
# pelio_sign_target(target): appends a signature to target's file after it is linked, then (when the
#   build runs as root) gives the file the client group and mode 2755.
#
# A maker gives its own identity through the cache variables below. Left empty, a development
# identity (a local CA and a leaf with OU = PELIO_TEAM_ID) is made once in
# ${CMAKE_BINARY_DIR}/identity/dev and reused by later configures. Test identities for the
# signature and admission tests are made beside it, under the same development CA.

set(PELIO_ANCHOR_CERT "" CACHE FILEPATH
    "PEM certificate compiled into the helper as the trust anchor (empty: the development CA)")
set(PELIO_SIGNING_KEY "" CACHE FILEPATH
    "PEM private key that signs pelioctl (empty: the development leaf's key)")
set(PELIO_SIGNING_CERT "" CACHE FILEPATH
    "PEM leaf certificate that signs pelioctl (empty: the development leaf)")
set(PELIO_SIGNING_CHAIN "" CACHE FILEPATH
    "PEM intermediate certificates carried in pelioctl's signature (may be empty)")

# Relative paths are taken from the build directory, where the signing command runs.
foreach(var IN ITEMS PELIO_ANCHOR_CERT PELIO_SIGNING_KEY PELIO_SIGNING_CERT PELIO_SIGNING_CHAIN)
  if(${var})
    get_filename_component(${var} "${${var}}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  endif()
endforeach()

set(PELIO_IDENTITY_DIR ${CMAKE_BINARY_DIR}/identity)
set(_pelio_make_identity ${CMAKE_CURRENT_LIST_DIR}/../scripts/make-identity)
set(PELIO_CLIENT_GROUP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ClientGroup.cmake)

find_program(PELIO_OPENSSL openssl)

# Runs scripts/make-identity DIR ARGS... unless DIR already holds an identity. Its output is not
# shown: it may only ever mention file names, but keys stay out of the log by construction.
function(_pelio_make_identity dir)
  if(EXISTS ${dir}/signing-cert.pem AND EXISTS ${dir}/signing-key.pem AND EXISTS ${dir}/anchor.pem)
    return()
  endif()
  if(NOT PELIO_OPENSSL)
    message(FATAL_ERROR "openssl is needed to make the development signing identity")
  endif()
  execute_process(
    COMMAND sh ${_pelio_make_identity} ${dir} ${ARGN}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "making the signing identity in ${dir} failed: ${errors}")
  endif()
endfunction()

set(_pelio_dev ${PELIO_IDENTITY_DIR}/dev)
_pelio_make_identity(${_pelio_dev} --ou ${PELIO_TEAM_ID})

# The identities the tests sign with: each differs from the development leaf in one way.
set(_pelio_tests ${PELIO_IDENTITY_DIR}/tests)
_pelio_make_identity(${_pelio_tests}/other-ou --ca-from ${_pelio_dev} --ou OTHERTEAM1)
_pelio_make_identity(${_pelio_tests}/other-anchor --ou ${PELIO_TEAM_ID} --org "Pelio Other")
_pelio_make_identity(${_pelio_tests}/no-codesigning --ca-from ${_pelio_dev} --ou ${PELIO_TEAM_ID} --no-codesigning)
_pelio_make_identity(${_pelio_tests}/two-ous --ca-from ${_pelio_dev} --ou ${PELIO_TEAM_ID} --ou OTHERTEAM1)
_pelio_make_identity(${_pelio_tests}/no-ou --ca-from ${_pelio_dev})
_pelio_make_identity(${_pelio_tests}/expired --ca-from ${_pelio_dev} --ou ${PELIO_TEAM_ID} --expired)
_pelio_make_identity(${_pelio_tests}/intermediate --ca-from ${_pelio_dev} --ou ${PELIO_TEAM_ID} --intermediate)

if(PELIO_ANCHOR_CERT)
  set(_pelio_anchor ${PELIO_ANCHOR_CERT})
else()
  set(_pelio_anchor ${_pelio_dev}/anchor.pem)
endif()
if(PELIO_SIGNING_KEY OR PELIO_SIGNING_CERT)
  if(NOT PELIO_SIGNING_KEY OR NOT PELIO_SIGNING_CERT)
    message(FATAL_ERROR "PELIO_SIGNING_KEY and PELIO_SIGNING_CERT are given together")
  endif()
  set(_pelio_signing_key ${PELIO_SIGNING_KEY})
  set(_pelio_signing_cert ${PELIO_SIGNING_CERT})
  set(_pelio_signing_chain ${PELIO_SIGNING_CHAIN})
else()
  if(PELIO_ANCHOR_CERT)
    message(WARNING "PELIO_ANCHOR_CERT is set but PELIO_SIGNING_KEY is not: pelioctl is signed "
                    "with the development identity and will not be admitted under that anchor")
  endif()
  set(_pelio_signing_key ${_pelio_dev}/signing-key.pem)
  set(_pelio_signing_cert ${_pelio_dev}/signing-cert.pem)
  set(_pelio_signing_chain ${PELIO_SIGNING_CHAIN})
endif()
foreach(file IN ITEMS ${_pelio_anchor} ${_pelio_signing_key} ${_pelio_signing_cert} ${_pelio_signing_chain})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "signing file ${file} does not exist")
  endif()
endforeach()

function(pelio_use_anchor target)
  # Reconfigure, and so regenerate the source, whenever the anchor file changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pelio_anchor})
  file(READ ${_pelio_anchor} pem)
  if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${_pelio_anchor} holds no PEM certificate")
  endif()
  if(pem MATCHES "\\)PELIO_ANCHOR\"")
    message(FATAL_ERROR "${_pelio_anchor} holds the raw-string delimiter")
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}TrustAnchor.cpp)
  # One string, not a list: the generated code's semicolons must stay as they are.
  string(CONCAT content
    "// The trust anchor compiled in, generated from ${_pelio_anchor}.\n"
    "#include \"PelioPlatform/TrustAnchor.h\"\n\n"
    "namespace pelio::platform {\n\n"
    "std::string_view compiledInAnchorPem() {\n"
    "  static constexpr std::string_view kAnchor = R\"PELIO_ANCHOR(${pem})PELIO_ANCHOR\";\n"
    "  return kAnchor;\n"
    "}\n\n"
    "}  // namespace pelio::platform\n")
  # Written only when it changes, so a reconfigure does not rebuild the target.
  file(CONFIGURE OUTPUT ${source} CONTENT "${content}" @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()

function(pelio_sign_target target)
  set(chain_args)
  if(_pelio_signing_chain)
    set(chain_args --chain ${_pelio_signing_chain})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND pelio-codesign sign --key ${_pelio_signing_key} --cert ${_pelio_signing_cert}
            ${chain_args} --identifier ${PELIO_MAKER_PREFIX}.pelio $<TARGET_FILE:${target}>
    # After signing: signing replaces the file, and its group and mode with it.
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DGROUP=${PELIO_CLIENT_GROUP}
            -P ${PELIO_CLIENT_GROUP_SCRIPT}
    COMMENT "Signing ${target} as ${PELIO_MAKER_PREFIX}.pelio, set-group-ID ${PELIO_CLIENT_GROUP}"
    VERBATIM)
  add_dependencies(${target} pelio-codesign)
  if(PELIO_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/SetGroupIdSanitizerOptions.cpp)
  endif()
endfunction()
