# Debian's hardening flags as dpkg-buildflags gives them with every hardening
# feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all; the DEB_*_APPEND and
# DEB_*_SET variables of the environment are honoured as in a package build),
# without its optimisation, debug and path-mapping flags, which stay the build
# type's. Executables are position-independent.
find_program(ORVA_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT ORVA_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) gives the hardening flags; "
                      "install it (scripts/install-deps.sh) or configure with -DORVA_HARDENING=OFF")
endif()

# orva_buildflags(<out> <CPPFLAGS|CXXFLAGS|LDFLAGS>): that variable's hardening flags as a list.
function(orva_buildflags out which)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${ORVA_DPKG_BUILDFLAGS} --get ${which}
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${which}: exit status ${rc}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O).*$|^-f[a-z-]*prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

orva_buildflags(orva_cppflags CPPFLAGS)
orva_buildflags(orva_cxxflags CXXFLAGS)
orva_buildflags(orva_ldflags LDFLAGS)
# glibc's fortified calls need the optimiser; a debug build would only warn.
set(orva_fortify ${orva_cppflags})
list(FILTER orva_fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
list(FILTER orva_cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
add_compile_options(${orva_cppflags} ${orva_cxxflags} "$<$<NOT:$<CONFIG:Debug>>:${orva_fortify}>")
add_link_options(${orva_ldflags})

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
