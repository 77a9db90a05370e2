# Writes the build stamp header: source description, revision, modified flag,
# compiler and build time. Rewrites the file only when the content changes.
#   cmake -DSRC=<source dir> -DOUT=<header> -DCOMPILER=<id and version>
#         -DGIT=<git> -DDEFAULT=<version without tag, e.g. 1.0> -P stamp.cmake
#
# The source description is that of the last release tag (vX.Y), "v1.1-3-g77e4c66"
# for three commits after v1.1. Without a release tag it names the default
# version, the number of commits and the revision, "v1.0+git120.8d606a0": a later
# commit has more commits behind it, so its Debian package sorts above the one
# before (and above a plain 1.0); the first release tag is then best above 1.0.
if(NOT DEFAULT)
  message(FATAL_ERROR "usage: cmake -DSRC=<dir> -DOUT=<header> -DCOMPILER=<compiler> -DGIT=<git> -DDEFAULT=<version> -P stamp.cmake")
endif()
set(desc "")
set(rev "")
set(modified "")
if(GIT AND EXISTS "${SRC}/.git")
  execute_process(COMMAND ${GIT} -C ${SRC} describe --tags --long --always --match "*v[0-9]*"
                  OUTPUT_VARIABLE desc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rev)
    execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(dirty)
      set(modified "true")
    else()
      set(modified "false")
    endif()
  endif()
  # A bare hash is no release: count the commits instead.
  if(rev AND NOT desc MATCHES "v[0-9]")
    execute_process(COMMAND ${GIT} -C ${SRC} rev-list --count HEAD
                    OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --is-shallow-repository
                    OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(shallow STREQUAL "true")
      message(WARNING "${SRC} is a shallow clone: its ${commits} commits make a version below that of a "
                      "full clone; 'git fetch --unshallow' counts them all")
    endif()
    string(SUBSTRING "${rev}" 0 7 short)
    if(commits MATCHES "^[0-9]+$")
      set(desc "v${DEFAULT}+git${commits}.${short}")
    endif()
  endif()
endif()
# Only a release tag or the commit count makes a version.
if(NOT desc MATCHES "v[0-9]")
  set(desc "")
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time.\n#pragma once\n#define ORVA_DEFAULT_VERSION \"v${DEFAULT}\"\n#define ORVA_GIT_VERSION \"${desc}\"\n#define ORVA_VCS_REVISION \"${rev}\"\n#define ORVA_VCS_MODIFIED \"${modified}\"\n#define ORVA_TOOLCHAIN \"${COMPILER}\"\n#define ORVA_BUILD_TIME \"${now}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
# The build time alone does not force a rebuild; it changes with the revision.
string(REGEX REPLACE "#define ORVA_BUILD_TIME \"[^\"]*\"" "" old_cmp "${old}")
string(REGEX REPLACE "#define ORVA_BUILD_TIME \"[^\"]*\"" "" new_cmp "${content}")
if(NOT old_cmp STREQUAL new_cmp)
  file(WRITE "${OUT}" "${content}")
endif()
