# Third-party libraries as imported targets named dep::<name>. With VELLOMAR_STATIC_DEPS the
# shipped binaries take the Debian .a archives, so a started process maps only the C runtime:
# start-up is a hot path.

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

function(vellomar_dep name)
  cmake_parse_arguments(D "" "" "STATIC;SHARED;LINK" ${ARGN})
  set(paths "")
  if(VELLOMAR_STATIC_DEPS AND D_STATIC)
    foreach(lib IN LISTS D_STATIC)
      find_library(DEP_${name}_${lib} NAMES ${lib} REQUIRED)
      list(APPEND paths ${DEP_${name}_${lib}})
    endforeach()
  else()
    foreach(lib IN LISTS D_SHARED)
      find_library(DEP_${name}_${lib}_so NAMES ${lib} REQUIRED)
      list(APPEND paths ${DEP_${name}_${lib}_so})
    endforeach()
  endif()
  add_library(dep_${name} INTERFACE)
  target_link_libraries(dep_${name} INTERFACE ${paths} ${D_LINK})
  add_library(dep::${name} ALIAS dep_${name})
endfunction()

vellomar_dep(sqlite   STATIC libsqlite3.a SHARED sqlite3 LINK ${CMAKE_DL_LIBS} Threads::Threads m)
# Where its entry points can be written (x86-64 Linux), OpenSSL is the system's shared library,
# loaded on its first call (src/core/openssl_on_demand.cpp): linked in, its relocated tables were
# most of what a short command's start paid for.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  option(VELLOMAR_OPENSSL_ON_DEMAND "Load OpenSSL when it is first called" ON)
endif()
if(VELLOMAR_OPENSSL_ON_DEMAND)
  find_library(DEP_openssl_ssl_so3 NAMES libssl.so.3 REQUIRED)
  find_library(DEP_openssl_crypto_so3 NAMES libcrypto.so.3 REQUIRED)
  set(openssl_entry_points ${CMAKE_BINARY_DIR}/generated/openssl_entry_points.c)
  add_custom_command(OUTPUT ${openssl_entry_points}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -E env NM=${CMAKE_NM} ${PROJECT_SOURCE_DIR}/scripts/openssl-entry-points
            ${openssl_entry_points} ${DEP_openssl_ssl_so3} ${DEP_openssl_crypto_so3}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/openssl-entry-points ${DEP_openssl_ssl_so3} ${DEP_openssl_crypto_so3}
    COMMENT "Writing OpenSSL's entry points")
  add_library(vellomar_openssl STATIC ${openssl_entry_points} ${PROJECT_SOURCE_DIR}/src/core/openssl_on_demand.cpp)
  set_target_properties(vellomar_openssl PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(vellomar_openssl PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_library(dep_openssl INTERFACE)
  target_link_libraries(dep_openssl INTERFACE vellomar_openssl)
  add_library(dep::openssl ALIAS dep_openssl)
else()
  vellomar_dep(openssl  STATIC libssl.a libcrypto.a SHARED ssl crypto LINK ${CMAKE_DL_LIBS} Threads::Threads)
endif()
vellomar_dep(icu      STATIC libicui18n.a libicuuc.a libicudata.a SHARED icui18n icuuc icudata LINK ${CMAKE_DL_LIBS})
vellomar_dep(pcre2    STATIC libpcre2-8.a SHARED pcre2-8)
vellomar_dep(zlib     STATIC libz.a SHARED z)
vellomar_dep(zstd     STATIC libzstd.a SHARED zstd)
vellomar_dep(argon2   STATIC libargon2.a SHARED argon2)
vellomar_dep(yamlcpp  STATIC libyaml-cpp.a SHARED yaml-cpp)
vellomar_dep(gumbo    STATIC libgumbo.a SHARED gumbo)
vellomar_dep(webp     STATIC libwebp.a SHARED webp)
vellomar_dep(boost_url STATIC libboost_url.a SHARED boost_url)
# Linked from its archive in every build: the pooled sessions' screen model.
vellomar_dep(vterm    STATIC libvterm.a SHARED libvterm.a)

# Header-only or compiled-into-core libraries: only their include paths, as system includes
# so that their warnings are not ours.
find_path(NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
find_path(FMT_INCLUDE fmt/core.h REQUIRED)
find_path(CLI11_INCLUDE CLI/CLI.hpp REQUIRED)
find_path(DATE_INCLUDE date/date.h REQUIRED)
find_path(BOOST_INCLUDE boost/asio.hpp REQUIRED)

# json's class templates are instantiated once, in vellomar_json; src/json/include puts a header in
# front of <nlohmann/json.hpp> that declares them extern, so every unit that uses json skips them.
set(VELLOMAR_JSON_SHIM ${PROJECT_SOURCE_DIR}/src/json/include)
add_library(vellomar_json STATIC ${PROJECT_SOURCE_DIR}/src/json/instances.cpp)
target_include_directories(vellomar_json SYSTEM PRIVATE ${VELLOMAR_JSON_SHIM} ${NLOHMANN_INCLUDE})

add_library(dep_headers INTERFACE)
target_include_directories(dep_headers SYSTEM INTERFACE
  ${VELLOMAR_JSON_SHIM} ${NLOHMANN_INCLUDE} ${FMT_INCLUDE} ${CLI11_INCLUDE} ${DATE_INCLUDE} ${BOOST_INCLUDE})
target_link_libraries(dep_headers INTERFACE vellomar_json)

# Asio and Beast are header-only by default, so every unit that includes them compiled and emitted
# their plain functions again (the reactor, the scheduler, sockets, error categories, the HTTP
# parser, zlib): a tenth of a network batch of the test build. Compiled separately they are built
# once, in vellomar_asio. Release builds keep the header-only form, whose unused functions the
# shipped binaries' linker drops one by one.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(VELLOMAR_SEPARATE_ASIO_DEFAULT OFF)
else()
  set(VELLOMAR_SEPARATE_ASIO_DEFAULT ON)
endif()
option(VELLOMAR_SEPARATE_ASIO "Compile Asio's and Beast's own functions once" ${VELLOMAR_SEPARATE_ASIO_DEFAULT})
if(VELLOMAR_SEPARATE_ASIO)
  add_library(vellomar_asio STATIC ${PROJECT_SOURCE_DIR}/src/third_party/asio_beast.cpp
              ${PROJECT_SOURCE_DIR}/src/third_party/asio_ssl.cpp)
  target_include_directories(vellomar_asio SYSTEM PRIVATE ${BOOST_INCLUDE})
  target_compile_definitions(dep_headers INTERFACE
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  target_compile_definitions(vellomar_asio PRIVATE BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  target_link_libraries(vellomar_asio PRIVATE dep::openssl Threads::Threads)
  target_link_libraries(dep_headers INTERFACE vellomar_asio)
endif()
# fmt's implementation is compiled once into core (see src/core/fmt_impl.cpp).
target_compile_definitions(dep_headers INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
add_library(dep::headers ALIAS dep_headers)

if(VELLOMAR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELLOMAR_BENCH)
  find_package(benchmark REQUIRED)
endif()
