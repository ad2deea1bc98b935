# Libraries found once for the whole tree. Asio and Beast are compiled once
# into korvanel_asio (see src/base/asio_impl.cpp), so no other file pays for
# their implementation.
option(KORVANEL_BUILD_TESTS "Build the tests" ON)
option(KORVANEL_BUILD_BENCH "Build the benchmarks" ON)
# Test builds only: lets the environment point the cloud endpoints at a local
# double, with plain http/ws and one more trusted CA. Release builds leave it
# off and speak only https/wss to the fixed origins.
option(KORVANEL_CLOUD_TEST_ENDPOINTS "Cloud endpoints may be pointed at a local double (test builds only)" OFF)

find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

if(KORVANEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
