# Read by cpack before it builds the packages: the version that the build
# wrote from the program's own version.
if(NOT EXISTS "${CPACK_ORVA_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_ORVA_VERSION_FILE} is missing: build the project before packaging it")
endif()
file(STRINGS "${CPACK_ORVA_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
