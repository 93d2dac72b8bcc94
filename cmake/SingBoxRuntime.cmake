# The real sing-box runtime of the tests, the benchmarks and the demo.
#
# scripts/setup builds the version that cmake/sing-box-runtime.pin names and
# keeps its binary at ${TARNEL_RUNTIME_CACHE:-/var/cache/tarnel-direct}/sing-box-<version>/sing-box.
# Configuring fails when it is not there or its SHA-256 is not the pinned one,
# and so does the signing of a file that changed after configuring: nothing
# falls back to the stand-in quietly, and nothing else is signed as the
# runtime.
#
# Defines the imported executable sing-box-runtime and signs a copy of it as
# "sing-box" by the development team, like the stand-in
# (tarnel_codesign_sign_executable): target sing-box-runtime_signed, its path
# in the property TARNEL_SIGNED_FILE of sing-box-runtime. The application
# bundle seals that copy. TARNEL_SING_BOX_VERSION is its version.

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/sing-box-runtime.pin pin_lines REGEX "^(version|sha256)=")
foreach(line ${pin_lines})
  string(REGEX MATCH "^([a-z0-9]+)=(.*)$" ignored "${line}")
  set(TARNEL_SING_BOX_PIN_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(TARNEL_SING_BOX_VERSION ${TARNEL_SING_BOX_PIN_version})

if(DEFINED ENV{TARNEL_RUNTIME_CACHE})
  set(runtime_cache $ENV{TARNEL_RUNTIME_CACHE})
else()
  set(runtime_cache /var/cache/tarnel-direct)
endif()
# Always the pinned version's own path (a build folder of an earlier pin may
# still hold another in its cache).
unset(TARNEL_SING_BOX_RUNTIME CACHE)
set(TARNEL_SING_BOX_RUNTIME ${runtime_cache}/sing-box-${TARNEL_SING_BOX_VERSION}/sing-box)

if(NOT EXISTS ${TARNEL_SING_BOX_RUNTIME})
  message(FATAL_ERROR "The sing-box runtime ${TARNEL_SING_BOX_VERSION} is not at ${TARNEL_SING_BOX_RUNTIME}: "
                      "run scripts/setup, which builds it")
endif()
# The digest is checked again whenever the file changes (its size or time).
file(SIZE ${TARNEL_SING_BOX_RUNTIME} runtime_size)
file(TIMESTAMP ${TARNEL_SING_BOX_RUNTIME} runtime_time "%s" UTC)
set(runtime_stamp "${TARNEL_SING_BOX_RUNTIME}:${runtime_size}:${runtime_time}:${TARNEL_SING_BOX_PIN_sha256}")
if(NOT TARNEL_SING_BOX_CHECKED STREQUAL runtime_stamp)
  file(SHA256 ${TARNEL_SING_BOX_RUNTIME} runtime_digest)
  if(NOT runtime_digest STREQUAL TARNEL_SING_BOX_PIN_sha256)
    message(FATAL_ERROR "The sing-box runtime at ${TARNEL_SING_BOX_RUNTIME} has the SHA-256 ${runtime_digest}, "
                        "not the pinned ${TARNEL_SING_BOX_PIN_sha256}: run scripts/setup")
  endif()
  set(TARNEL_SING_BOX_CHECKED "${runtime_stamp}" CACHE INTERNAL "The runtime file whose digest was checked")
endif()

add_executable(sing-box-runtime IMPORTED GLOBAL)
set_target_properties(sing-box-runtime PROPERTIES IMPORTED_LOCATION ${TARNEL_SING_BOX_RUNTIME})
tarnel_codesign_sign_executable(sing-box-runtime IDENTIFIER sing-box SHA256 ${TARNEL_SING_BOX_PIN_sha256})
