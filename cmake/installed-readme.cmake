# Writes a README as it is installed: without its last part, the one that
# starts at the heading "## In the source tree" (what only a checkout has:
# headers, tests, the checks of the build), compressed with gzip -9n.
#   cmake -DIN=<README.md> -DOUT=<README.md.gz> -DGZIP=<gzip> -P installed-readme.cmake
if(NOT IN OR NOT OUT OR NOT GZIP)
  message(FATAL_ERROR "usage: cmake -DIN=<README.md> -DOUT=<README.md.gz> -DGZIP=<gzip> -P installed-readme.cmake")
endif()
file(READ "${IN}" text)
string(FIND "${text}" "\n## In the source tree\n" cut)
if(cut EQUAL -1)
  message(FATAL_ERROR "${IN} has no heading \"## In the source tree\"")
endif()
string(SUBSTRING "${text}" 0 ${cut} text)
string(REGEX REPLACE "\n+$" "\n" text "${text}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${text}")
execute_process(COMMAND "${GZIP}" -9nf "${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GZIP} ${plain}: exit status ${rc}")
endif()
