# cmake -DPROGRAM=<file> -DGROUP=<name> -DREQUIRED=<ON|OFF> -P TarnelApplicationGroup.cmake
#
# Makes PROGRAM, the application bundle's main executable, set-group-ID to
# the system group GROUP (which has no members), owned by root: mode 2755.
# The kernel then runs every exec of it in secure execution: the loader takes
# no library from the environment (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, ...)
# and the process is not dumpable from its first instruction, so that no
# process of the user attaches to it or writes into it; an exec under a
# tracer does not get the group. That exec and the group are the proof the
# helper requires of its client before any other check. The bytes stay as
# they were, and so does the bundle's signature.
#
# Only root can give a file to root and to a group it is not in. With
# REQUIRED (a build configured as root) a program that cannot be given its
# group fails the build; without it the program is left as it is, and the
# helper refuses it, which the build says.
foreach(required PROGRAM GROUP REQUIRED)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "TarnelApplicationGroup.cmake: ${required} is required")
  endif()
endforeach()

if(NOT REQUIRED)
  message(WARNING "${PROGRAM} is not set-group-ID to ${GROUP}: the build does not run as root. "
                  "The window runs, but the helper refuses it; build as root to make it the helper's client.")
  return()
endif()

execute_process(COMMAND getent group "${GROUP}" RESULT_VARIABLE found OUTPUT_QUIET ERROR_QUIET)
if(NOT found EQUAL 0)
  message(FATAL_ERROR "The system group ${GROUP} is missing: scripts/setup makes it "
                      "(groupadd --system ${GROUP}); the application's program is set-group-ID to it.")
endif()
# The owner first: a change of owner clears the set-group-ID bit.
foreach(step "chown;root:${GROUP}" "chmod;2755")
  list(GET step 0 command)
  list(GET step 1 argument)
  execute_process(COMMAND "${command}" "${argument}" "${PROGRAM}" RESULT_VARIABLE status ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    string(STRIP "${said}" said)
    message(FATAL_ERROR "Cannot make ${PROGRAM} set-group-ID to ${GROUP} (${command} ${argument}): ${said}")
  endif()
endforeach()
execute_process(COMMAND stat -c "%U:%G %a" "${PROGRAM}" OUTPUT_VARIABLE made OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT made STREQUAL "root:${GROUP} 2755")
  message(FATAL_ERROR "${PROGRAM} is ${made} after its change, not root:${GROUP} 2755")
endif()
# The kernel ignores the bit on a file system mounted nosuid: the program
# carries no proof there.
execute_process(COMMAND findmnt -n -o OPTIONS -T "${PROGRAM}" OUTPUT_VARIABLE options ERROR_QUIET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(",${options}," MATCHES ",nosuid,")
  message(WARNING "${PROGRAM} lies on a file system mounted nosuid, where the kernel ignores its set-group-ID "
                  "bit: the helper refuses it there.")
endif()
