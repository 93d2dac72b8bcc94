# A compiler cache, when the machine has one (scripts/setup installs it): a
# rebuild of unchanged sources, in this tree or another clone, costs a lookup.
#
# ccache runs with these settings, whatever the machine's own:
# - base_dir, the project's folder: ccache rewrites the absolute paths under it
#   on a compile line (the source, -I, -include, the build folder inside the
#   project) to relative ones before it hashes them, so the same compile in
#   another clone hashes alike. Paths inside macros it cannot rewrite: a program
#   is given its paths through tarnel_build_paths (TarnelBuildPaths.cmake).
# - hash_dir off: with -g ccache would hash the working directory, the build
#   folder, which differs in every clone. The debug information of an object
#   the cache gives then names the folder where it was first compiled; its
#   files and lines are the same.
# - sloppiness pch_defines,time_macros: without them ccache caches no compile
#   that makes or uses a precompiled header ("could not use precompiled
#   header"). It overlooks the macros a header defines and __TIME__ (which no
#   code of ours uses); it still hashes the precompiled header itself.
find_program(TARNEL_CCACHE ccache)
if(TARNEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
               CCACHE_SLOPPINESS=pch_defines,time_macros ${TARNEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
