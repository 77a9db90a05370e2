# Fails when the program BIN holds the names of the test build's settings: only
# orva-cmd-test-maker takes the maker's server and firmware key from the
# environment; orva-cmd has them built in.
cmake_minimum_required(VERSION 3.25)
if(NOT BIN)
  message(FATAL_ERROR "usage: cmake -DBIN=<orva-cmd> -P check_no_test_settings.cmake")
endif()
file(STRINGS ${BIN} found REGEX "ORVA_TEST_")
if(found)
  message(FATAL_ERROR "${BIN} reads test settings: ${found}")
endif()
