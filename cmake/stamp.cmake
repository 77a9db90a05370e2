# Writes the build stamp header: source description, revision, modified flag,
# compiler and build time. Rewrites the file only when the content changes.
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
endif()
# Only a tag of the form vX.Y makes a version; a bare hash is no source description.
if(NOT desc MATCHES "v[0-9]")
  set(desc "")
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time.\n#pragma once\n#define ORVA_GIT_VERSION \"${desc}\"\n#define ORVA_VCS_REVISION \"${rev}\"\n#define ORVA_VCS_MODIFIED \"${modified}\"\n#define ORVA_TOOLCHAIN \"${COMPILER}\"\n#define ORVA_BUILD_TIME \"${now}\"\n")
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
