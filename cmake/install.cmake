# Installation (cmake --install, with the usual CMAKE_INSTALL_PREFIX and DESTDIR):
# orva-cmd with its bash and zsh completions, udev rules and manual page, and
# orva-sim with its own completions, manual page and README. The completions are
# printed by the built programs themselves (the zsh ones in the form of a
# function file, which is how zsh loads completions from its directories) and
# the manual pages written from the command tree, both at build time, so they
# always match the program they are installed with. Nothing here is built by
# the installation itself: build the target orva_packaged first (make package
# does).
include(GNUInstallDirs)
set(ORVA_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rules file goes: relative to the install prefix, or absolute")
set(ORVA_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes: relative to the install prefix, or absolute")
# The unit reads its settings from there, whatever the prefix.
set(ORVA_DEFAULTS_DIR "/etc/default" CACHE STRING "Where the service's settings file goes")
find_program(ORVA_GZIP gzip REQUIRED)

# Writes the manual pages from the command tree; a build tool, not installed.
add_executable(orva-man ${CMAKE_SOURCE_DIR}/src/main/orva_man.cpp)
target_link_libraries(orva-man PRIVATE orva_cli)

set(orva_install_gen ${CMAKE_BINARY_DIR}/generated/install)
set(orva_capture ${CMAKE_SOURCE_DIR}/cmake/capture.cmake)
file(MAKE_DIRECTORY ${orva_install_gen})

# orva_capture(<output> <program target> [GZIP] ARGS <arguments...>): <output>
# holds what the program prints for the arguments.
function(orva_capture out prog)
  cmake_parse_arguments(C "GZIP" "" "ARGS" ${ARGN})
  set(gzip "")
  if(C_GZIP)
    set(gzip -DGZIP=${ORVA_GZIP})
  endif()
  get_filename_component(name ${out} NAME)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} ${gzip} -P ${orva_capture} -- $<TARGET_FILE:${prog}> ${C_ARGS}
    DEPENDS ${prog} ${orva_capture}
    COMMENT "Writing ${name}"
    VERBATIM)
endfunction()

# orva_completions(<program>): the bash completion file <program>.bash and
# the zsh function file _<program>, from what the program prints.
function(orva_completions prog)
  orva_capture(${orva_install_gen}/${prog}.bash ${prog} ARGS completion --bash)
  orva_capture(${orva_install_gen}/${prog}.zsh ${prog} ARGS completion --zsh)
  # zsh loads completions from its directories only as function files.
  add_custom_command(OUTPUT ${orva_install_gen}/_${prog}
    COMMAND ${CMAKE_COMMAND} -DIN=${orva_install_gen}/${prog}.zsh -DOUT=${orva_install_gen}/_${prog} -DNAME=${prog}
            -P ${CMAKE_SOURCE_DIR}/cmake/zsh-function.cmake
    DEPENDS ${orva_install_gen}/${prog}.zsh ${CMAKE_SOURCE_DIR}/cmake/zsh-function.cmake
    COMMENT "Writing _${prog}"
    VERBATIM)
endfunction()
orva_completions(orva-cmd)
orva_completions(orva-sim)
orva_capture(${orva_install_gen}/orva-cmd.1.gz orva-man GZIP ARGS orva-cmd)
orva_capture(${orva_install_gen}/orva-sim.1.gz orva-man GZIP ARGS orva-sim)
# orva-sim's README as installed: without the part about the source tree (its
# headers and tests are not installed), compressed.
add_custom_command(OUTPUT ${orva_install_gen}/README.md.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/sim/README.md -DOUT=${orva_install_gen}/README.md.gz
          -DGZIP=${ORVA_GZIP} -P ${CMAKE_SOURCE_DIR}/cmake/installed-readme.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/sim/README.md ${CMAKE_SOURCE_DIR}/cmake/installed-readme.cmake
  COMMENT "Writing orva-sim's README.md.gz"
  VERBATIM)
add_custom_target(orva_install_files ALL DEPENDS
  ${orva_install_gen}/orva-cmd.bash ${orva_install_gen}/_orva-cmd ${orva_install_gen}/orva-cmd.1.gz
  ${orva_install_gen}/orva-sim.bash ${orva_install_gen}/_orva-sim ${orva_install_gen}/orva-sim.1.gz
  ${orva_install_gen}/README.md.gz)

# zsh completions: in a package (prefix /usr) where Debian's packages put theirs;
# elsewhere (/usr/local) in site-functions, which is on zsh's fpath there too.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(orva_zsh_completions "share/zsh/vendor-completions")
  else()
    set(orva_zsh_completions "share/zsh/site-functions")
  endif()
]] ALL_COMPONENTS)

install(TARGETS orva-cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cmd)
install(FILES ${orva_install_gen}/orva-cmd.bash RENAME orva-cmd
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cmd)
install(FILES ${orva_install_gen}/_orva-cmd DESTINATION "\${orva_zsh_completions}" COMPONENT cmd)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-orva-sensors.rules DESTINATION ${ORVA_UDEV_RULESDIR} COMPONENT cmd)
install(FILES ${orva_install_gen}/orva-cmd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cmd)
# The service that publishes the readings to an MQTT broker (disabled until the
# administrator enables it) and its settings, readable by root only: they may
# hold the broker's password.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orva-values.service DESTINATION ${ORVA_SYSTEMD_UNITDIR} COMPONENT cmd)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orva-values.default RENAME orva-values
        DESTINATION ${ORVA_DEFAULTS_DIR} PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT cmd)

install(TARGETS orva-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(FILES ${orva_install_gen}/orva-sim.bash RENAME orva-sim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT sim)
install(FILES ${orva_install_gen}/_orva-sim DESTINATION "\${orva_zsh_completions}" COMPONENT sim)
install(FILES ${orva_install_gen}/orva-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
