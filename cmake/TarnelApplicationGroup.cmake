# cmake -DPROGRAM=<file> -DGROUP=<name> -DREQUIRED=<ON|OFF> [-DHARD_LINK_SETTING=<file>]
#       -P TarnelApplicationGroup.cmake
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
#
# Root changes only the file it means to: before anything changes, PROGRAM
# must be a plain absolute path to a regular file, not a link, and every
# folder from "/" down to its own must be a folder (not a link) of root's
# that no one else may write, or a sticky one while the kernel lets users
# link only their own files (HARD_LINK_SETTING, by default
# /proc/sys/fs/protected_hardlinks, reads 1), as the helper judges the
# program's place. Otherwise a user who may change a folder on the way could
# put a link there, and root would give a file of root's behind it the group
# and the bit; and the proof would be void in such a place anyway. The owner
# is changed with chown -h, which never follows a link.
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

# The place, before anything changes.
if(NOT DEFINED HARD_LINK_SETTING OR HARD_LINK_SETTING STREQUAL "")
  set(HARD_LINK_SETTING /proc/sys/fs/protected_hardlinks)
endif()
cmake_path(NORMAL_PATH PROGRAM OUTPUT_VARIABLE normal)
if(NOT IS_ABSOLUTE "${PROGRAM}" OR NOT normal STREQUAL PROGRAM OR PROGRAM MATCHES "/$")
  message(FATAL_ERROR "Cannot make ${PROGRAM} set-group-ID to ${GROUP}: not a plain absolute path.")
endif()
# The raw mode of one entry, never through a link: "<type> <owner> <mode in hex>".
function(tarnel_entry path out)
  execute_process(COMMAND stat -c "%F|%u|%f" -- "${path}" OUTPUT_VARIABLE entry RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Cannot make ${PROGRAM} set-group-ID to ${GROUP}: ${path} cannot be looked at.")
  endif()
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()
tarnel_entry("${PROGRAM}" entry)
string(REPLACE "|" ";" entry "${entry}")
list(GET entry 0 type)
if(NOT type MATCHES "^regular (empty )?file$")
  message(FATAL_ERROR "Cannot make ${PROGRAM} set-group-ID to ${GROUP}: it is a ${type}, not a regular file; "
                      "nothing was changed.")
endif()
set(protected_links OFF)
if(EXISTS "${HARD_LINK_SETTING}")
  file(READ "${HARD_LINK_SETTING}" setting)
  if(setting STREQUAL "1" OR setting STREQUAL "1\n")
    set(protected_links ON)
  endif()
endif()
get_filename_component(folder "${PROGRAM}" DIRECTORY)
set(folders "/")
set(walked "")
string(REPLACE "/" ";" names "${folder}")
foreach(name IN LISTS names)
  if(NOT name STREQUAL "")
    string(APPEND walked "/${name}")
    list(APPEND folders "${walked}")
  endif()
endforeach()
foreach(path IN LISTS folders)
  tarnel_entry("${path}" entry)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 type)
  list(GET entry 1 owner)
  list(GET entry 2 mode)
  math(EXPR writable "0x${mode} & 0x12")  # group or others may write
  math(EXPR sticky "0x${mode} & 0x200")
  if(NOT type STREQUAL "directory")
    set(why "it is a ${type}")
  elseif(NOT owner EQUAL 0)
    set(why "its owner is user ${owner}, not root")
  elseif(writable AND NOT sticky)
    set(why "others than root may write it")
  elseif(writable AND NOT protected_links)
    set(why "it is sticky, but users may link files that are not theirs (${HARD_LINK_SETTING} is not 1)")
  else()
    continue()
  endif()
  message(FATAL_ERROR "Cannot make ${PROGRAM} set-group-ID to ${GROUP}: ${path} is not root's alone (${why}); "
                      "nothing was changed. Build in folders that only root can change, from / down.")
endforeach()

execute_process(COMMAND getent group "${GROUP}" RESULT_VARIABLE found OUTPUT_QUIET ERROR_QUIET)
if(NOT found EQUAL 0)
  message(FATAL_ERROR "The system group ${GROUP} is missing: scripts/setup makes it "
                      "(groupadd --system ${GROUP}); the application's program is set-group-ID to it.")
endif()
# The owner first: a change of owner clears the set-group-ID bit.
foreach(step "chown;-h;root:${GROUP}" "chmod;2755")
  list(POP_FRONT step command)
  list(JOIN step " " argument)
  execute_process(COMMAND "${command}" ${step} -- "${PROGRAM}" RESULT_VARIABLE status ERROR_VARIABLE said)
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
