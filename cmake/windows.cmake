# The Windows build, cross-compiled with MinGW-w64. So far: the libraries of the
# third parties and the parts of the program's own that build for Windows as they are.
#   scripts/build-windows-deps.sh build-windows
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-windows
# Everything is linked statically: the programs need no DLL beyond Windows' own.
set(prefix ${ORVA_WINDOWS_PREFIX})
if(NOT EXISTS ${prefix}/stamps/openssl)
  message(FATAL_ERROR "The Windows libraries are not built in ${prefix}: run scripts/build-windows-deps.sh "
                      "${CMAKE_BINARY_DIR} first")
endif()
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 8.1 and later (SetupDiGetDevicePropertyW needs Vista; hidapi's back-end 8).
add_compile_definitions(_WIN32_WINNT=0x0603 WINVER=0x0603 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# fmt compiled in from its header-only form (src/main/fmt_library.cpp), as orva-cmd does on Linux.
add_library(orva_fmt STATIC ${CMAKE_SOURCE_DIR}/src/main/fmt_library.cpp)
target_include_directories(orva_fmt SYSTEM PUBLIC ${prefix}/include)
add_library(fmt::fmt ALIAS orva_fmt)
foreach(lib nlohmann_json CLI11)
  add_library(${lib}::${lib} INTERFACE IMPORTED)
  set_target_properties(${lib}::${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
endforeach()
find_package(Threads REQUIRED)

# The libraries of scripts/build-windows-deps.sh, with the Windows libraries they call.
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${prefix})
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
function(orva_windows_library name file)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${prefix}/lib/${file}
                        INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include;${ARGN}")
endfunction()
orva_windows_library(orva_win_zlib libz.a)
orva_windows_library(orva_win_curl libcurl.a)
target_compile_definitions(orva_win_curl INTERFACE CURL_STATICLIB)
target_link_libraries(orva_win_curl INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt advapi32)
orva_windows_library(orva_win_zip libzip.a)
target_link_libraries(orva_win_zip INTERFACE orva_win_zlib bcrypt advapi32)
orva_windows_library(orva_win_b2 libb2.a)
orva_windows_library(orva_win_hidapi libhidapi.a ${prefix}/include/hidapi)
target_link_libraries(orva_win_hidapi INTERFACE setupapi cfgmgr32)

# What builds for Windows as it is. The files below wait for their Windows forms;
# until then the libraries are not complete and no program or test links.
set(orva_base_posix
  dynlib.cpp   # dlopen: the libraries are linked in on Windows
  files.cpp    # open/fsync/rename: the atomic replace and owner-only key files
  logger.cpp   # write(2, ...)
  openssl.cpp  # libcrypto through dlopen, write and _exit
  text.cpp     # localtime_r, tm_gmtoff and tm_zone
)
file(GLOB base_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/base/*.cpp)
foreach(f ${orva_base_posix})
  list(REMOVE_ITEM base_srcs ${CMAKE_SOURCE_DIR}/src/base/${f})
endforeach()
add_library(orva_base STATIC ${base_srcs})
target_include_directories(orva_base PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(orva_base PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads OpenSSL::Crypto)

# The USB tree walk with its Windows source on SetupAPI and the hub requests.
file(GLOB topology_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/topology/*.cpp)
add_library(orva_topology STATIC ${topology_srcs})
target_link_libraries(orva_topology PUBLIC orva_base setupapi)
