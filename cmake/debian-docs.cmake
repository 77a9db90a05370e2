# Writes the Debian package version, changelog and copyright file from the built
# program's own version ("orva-cmd version v1.1.3 (77e4c66) ..." gives 1.1.3).
#   cmake -DPROG=<orva-cmd> -DDIR=<dir> -DGZIP=<gzip> -DMAINTAINER=<name <address>>
#         -DCOPYRIGHT=<copyright.in> -P debian-docs.cmake
execute_process(COMMAND "${PROG}" --version OUTPUT_VARIABLE line RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT line MATCHES "^orva-cmd version (([^ ]+).*)$")
  message(FATAL_ERROR "${PROG} --version: exit status ${rc}, \"${line}\"")
endif()
set(full "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^v" "" version "${CMAKE_MATCH_2}")
if(NOT version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(WARNING "\"${CMAKE_MATCH_2}\" is no Debian version; the packages get version 0")
  set(version 0)
endif()
file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/version.txt" "${version}\n")

# The changelog entry names the whole version (revision, toolchain, build
# time), wrapped at 80 columns. The date is the build time (SOURCE_DATE_EPOCH
# when set), as is the copyright year.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP year "%Y" UTC)
set(entry "  * Version")
set(width 11)
string(REPLACE " " ";" words "${full}")
foreach(w ${words})
  string(LENGTH "${w}" n)
  math(EXPR width "${width} + 1 + ${n}")
  if(width GREATER 78)
    string(APPEND entry "\n   ")
    math(EXPR width "3 + 1 + ${n}")
  endif()
  string(APPEND entry " ${w}")
endforeach()
file(WRITE "${DIR}/changelog"
     "orva-cmd (${version}) unstable; urgency=medium\n\n${entry}\n\n -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND "${GZIP}" -9nf "${DIR}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GZIP} ${DIR}/changelog: exit status ${rc}")
endif()
set(YEAR ${year})
configure_file("${COPYRIGHT}" "${DIR}/copyright" @ONLY)
