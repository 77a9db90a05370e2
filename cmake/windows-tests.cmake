# The test programs of the Windows build (tests/CMakeLists.txt with ORVA_TESTS=ON
# and cmake/mingw-w64.cmake), each run as one test under wine.
#
# GoogleTest comes from Debian's googletest package (/usr/src/googletest, its
# licence beside it) and is compiled here, once per build folder, with the
# MinGW tool-chain and the settings of the tests themselves: a C++ library
# has to be built by the same compiler, standard library and definitions as
# the code that includes its headers, which a library prebuilt by
# scripts/build-windows-deps.sh with its own flags would not ensure.
set(orva_googletest_dir /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest package)")
if(NOT EXISTS ${orva_googletest_dir}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are not in ${orva_googletest_dir}: run scripts/install-deps.sh windows")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# GoogleTest is third-party code: our warning settings are not its.
get_directory_property(orva_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${orva_googletest_dir} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${orva_saved_options}")
# (It names its libraries GTest::gtest, GTest::gmock and GTest::gtest_main itself.)

# What the Windows tests leave out, as regular expressions of file names
# without .cpp: the programs test what is the same on Windows.
#   The tests' support: the MQTT broker (no MQTT on Windows) and the YAML
#   reader (yaml-cpp is not built for Windows; the YAML form is the same text
#   on both and is checked on Linux).
set(orva_windows_test_support_left_out "mqtt_broker|yaml_json")
#   The tests: the Linux doctor, the sysfs walk, YAML read back, the files'
#   permissions, owners and system calls of Linux (files_on_windows_test has
#   Windows' own), and MQTT.
set(orva_windows_tests_left_out "doctor_test|files_test|sysfs_test|yaml_test|mqtt_test")
