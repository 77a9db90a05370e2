# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake): the
# libraries of scripts/build-windows-deps.sh under the names the Linux build
# finds them by, linked statically, so the programs need no DLL beyond Windows' own.
#   scripts/build-windows-deps.sh build-windows
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# (make windows does both.)
set(prefix ${ORVA_WINDOWS_PREFIX})
if(NOT EXISTS ${prefix}/stamps/openssl)
  message(FATAL_ERROR "The Windows libraries are not built in ${prefix}: run scripts/build-windows-deps.sh "
                      "${CMAKE_BINARY_DIR} first")
endif()
add_link_options(-static -static-libgcc -static-libstdc++)
# The programs handed out carry no symbols (the runtime's static libraries bring debug sections).
add_link_options($<$<CONFIG:Release>:-s>)
# Windows 8.1 and later (SetupDiGetDevicePropertyW needs Vista; hidapi's back-end 8).
add_compile_definitions(_WIN32_WINNT=0x0603 WINVER=0x0603 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# The libraries' functions are called directly, not looked up (base/dynlib.h).
add_compile_definitions(ORVA_LINKED_LIBRARIES)

# fmt compiled in from its header-only form (src/main/fmt_library.cpp), as orva-cmd does on Linux.
add_library(orva_fmt STATIC ${CMAKE_SOURCE_DIR}/src/main/fmt_library.cpp)
target_include_directories(orva_fmt SYSTEM PUBLIC ${prefix}/include)
add_library(fmt::fmt ALIAS orva_fmt)
foreach(lib nlohmann_json CLI11)
  add_library(${lib}::${lib} INTERFACE IMPORTED)
  set_target_properties(${lib}::${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
endforeach()
find_package(Threads REQUIRED)

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${prefix})
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
function(orva_windows_library name file)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${prefix}/lib/${file}
                        INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include;${ARGN}")
endfunction()
orva_windows_library(ZLIB::ZLIB libz.a)
orva_windows_library(PkgConfig::LIBCURL libcurl.a)
set_property(TARGET PkgConfig::LIBCURL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET PkgConfig::LIBCURL APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt advapi32)
orva_windows_library(PkgConfig::LIBZIP libzip.a)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt advapi32)
orva_windows_library(PkgConfig::LIBB2 libb2.a)
orva_windows_library(PkgConfig::HIDAPI libhidapi.a ${prefix}/include/hidapi)
set_property(TARGET PkgConfig::HIDAPI APPEND PROPERTY INTERFACE_LINK_LIBRARIES setupapi cfgmgr32)
orva_windows_library(PkgConfig::LIBMOSQUITTO libmosquitto.a)
set_property(TARGET PkgConfig::LIBMOSQUITTO APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC)
set_property(TARGET PkgConfig::LIBMOSQUITTO APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto ws2_32)
