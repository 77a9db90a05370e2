# Debian packages (make package: the target orva_packaged, then cpack in the
# build directory):
#   orva-cmd  the program, its completions, udev rules and manual page;
#   orva-sim  the simulator, for developing and testing without sensors, with
#             its completions, manual page and README.
# Library dependencies are computed from the binaries (dpkg-shlibdeps); the
# version is the built program's own, made from the build stamps.
#
# Packaging and installing build nothing themselves (not the tests, benchmarks
# and fuzz replays of a whole build either): they take what orva_packaged made.
set(ORVA_PACKAGE_MAINTAINER "Tarnik <support@tarnik.example>" CACHE STRING
    "Maintainer of the Debian packages, \"Name <address>\"")

# The package version, Debian changelog and copyright file, from the built program.
set(orva_package_gen ${CMAKE_BINARY_DIR}/generated/package)
set(orva_debian_docs ${CMAKE_SOURCE_DIR}/cmake/debian-docs.cmake)
set(orva_package_files ${orva_package_gen}/version.txt ${orva_package_gen}/changelog.gz ${orva_package_gen}/copyright)
add_custom_command(OUTPUT ${orva_package_files}
  COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:orva-cmd> -DDIR=${orva_package_gen} -DGZIP=${ORVA_GZIP}
          -DMAINTAINER=${ORVA_PACKAGE_MAINTAINER} -DCOPYRIGHT=${CMAKE_SOURCE_DIR}/packaging/copyright.in
          -P ${orva_debian_docs}
  DEPENDS orva-cmd ${orva_debian_docs} ${CMAKE_SOURCE_DIR}/packaging/copyright.in
  COMMENT "Writing the package version, changelog and copyright file"
  VERBATIM)
add_custom_target(orva_package_files ALL DEPENDS ${orva_package_files})
# Everything the packages hold.
add_custom_target(orva_packaged DEPENDS orva-cmd orva-sim orva_install_files orva_package_files)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES ${orva_package_gen}/copyright ${orva_package_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orva-cmd COMPONENT cmd)
# Warnings that are so on purpose, with the reason in the file; only in the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orva-cmd.lintian-overrides RENAME orva-cmd
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT cmd EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orva-sim.lintian-overrides RENAME orva-sim
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT sim EXCLUDE_FROM_ALL)
install(FILES ${orva_package_gen}/copyright ${orva_package_gen}/changelog.gz ${orva_install_gen}/README.md.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orva-sim COMPONENT sim)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva-cmd)
set(CPACK_PACKAGE_VENDOR Tarnik)
set(CPACK_PACKAGE_CONTACT "${ORVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cmd sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded by orva-cmd when first needed (downloads, firmware packages,
# signatures and keys, configuration passwords, publishing to an MQTT broker),
# so not found by the shared library dependency scan.
set(CPACK_DEBIAN_CMD_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85), libzip4 (>= 1.7), libssl3 (>= 3.0), libb2-1 (>= 0.98), libmosquitto1 (>= 2.0)")
# The service's settings are the administrator's: kept on upgrades.
file(WRITE ${orva_package_gen}/conffiles "/etc/default/orva-values\n")
set(CPACK_DEBIAN_CMD_PACKAGE_CONTROL_EXTRA ${orva_package_gen}/conffiles)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE orva-cmd)
set(CPACK_DEBIAN_CMD_PACKAGE_NAME orva-cmd)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME orva-sim)
set(CPACK_COMPONENT_CMD_DESCRIPTION "console program for Orva USB measuring sensors
orva-cmd lists Orva USB measuring sensors and where they hang in the USB hub
tree, shows their identity, reads measured values (once, at an interval,
averaged, raw or as a fast stream, from one sensor or many), reads and writes
their user and calibration configuration and upgrades their firmware.
.
The package brings bash and zsh completion, a manual page and udev rules that
give the user at the seat and the group plugdev access to the sensors.")
set(CPACK_COMPONENT_SIM_DESCRIPTION "orva-cmd on simulated Orva USB measuring sensors
orva-sim is orva-cmd wired to simulated sensors on a virtual USB bus, for
integrators who develop and test against Orva sensors without hardware. The
simulated sensors model the sensor firmware; a scenario file sets the sensors
and a timeline of plug, unplug and fault events.")
# Read by cpack: takes the version written at build time.
set(CPACK_ORVA_VERSION_FILE ${orva_package_gen}/version.txt)
# What the build made from each program, with the program (both are built into
# the top of the build directory).
set(CPACK_ORVA_MADE_FROM
    ${orva_package_gen}/version.txt ${CMAKE_BINARY_DIR}/orva-cmd
    ${orva_install_gen}/_orva-cmd ${CMAKE_BINARY_DIR}/orva-cmd
    ${orva_install_gen}/_orva-sim ${CMAKE_BINARY_DIR}/orva-sim)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package-config.cmake)
include(CPack)

# The packages built, checked with lintian and used from a scratch root; the
# versions the build stamps make in checkouts with and without a release tag.
if(ORVA_TESTS)
  add_test(NAME package COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600)
  add_test(NAME package_version_stamp COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/version_stamp_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_version_stamp PROPERTIES LABELS package)
endif()
