# Read by cpack before it builds the packages: the version that the build
# wrote from the program's own version. cpack builds nothing itself, so files
# made from a program that was built again since (a version from an older
# revision, completions of an older command tree) stop it.
if(NOT EXISTS "${CPACK_ORVA_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_ORVA_VERSION_FILE} is missing: build the target orva_packaged before packaging (make package does)")
endif()
set(made_from ${CPACK_ORVA_MADE_FROM})
while(made_from)
  list(POP_FRONT made_from file program)
  if(NOT EXISTS "${file}" OR NOT "${file}" IS_NEWER_THAN "${program}")
    message(FATAL_ERROR "${file} is older than ${program}: build the target orva_packaged before packaging (make package does)")
  endif()
endwhile()
file(STRINGS "${CPACK_ORVA_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
