# Precompiled headers: the heavy third-party headers nearly every source
# includes (Asio with its coroutines and TLS, OpenSSL, nlohmann/json, spdlog
# and fmt, tl::expected, and GoogleTest in the test executables) are parsed
# once per target instead of once per source. Only headers from outside the
# repository go in, so editing the project's own headers never rebuilds a
# precompiled header. Sources still include what they use: the build works
# the same with VARROWICK_PCH off.
#
# Off by default: measured on 2 cores without ccache, a fresh build took
# about 4 % less CPU time with it (2973 s against about 2860 s), since the
# bulk of the time goes to instantiating and optimising templates and to
# debug information, not to parsing; and g++ 12 then needs two warnings
# silenced in the test executables (below). With the tests at -Og
# (cmake/test_targets.cmake) parsing weighs more there: seven of the
# heaviest sources of service_tests took 97 s of CPU time with the
# precompiled header against 118 s without, for 10 s to build the header.
#
# Each target gets its own precompiled header rather than reusing another's:
# the targets' compile definitions differ, and clang refuses a precompiled
# header built with other macros.

option(VARROWICK_PCH "Precompile the heavy third-party headers of the libraries and tests" OFF)

set(VARROWICK_PCH_HEADERS
  <algorithm>
  <atomic>
  <chrono>
  <cstdint>
  <filesystem>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <string>
  <string_view>
  <system_error>
  <unordered_map>
  <utility>
  <variant>
  <vector>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/ssl/stream.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/system/error_code.hpp>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <openssl/evp.h>
  <openssl/ssl.h>
  <spdlog/logger.h>
  <tl/expected.hpp>)

set(VARROWICK_PCH_TEST_HEADERS
  <gmock/gmock.h>
  <gtest/gtest.h>)

# varrowick_precompile_headers(<target> [TESTS]): precompiles the list above
# for <target>, with GoogleTest's headers too when TESTS is given.
function(varrowick_precompile_headers target)
  if(NOT VARROWICK_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 PCH "TESTS" "" "")
  set(headers ${VARROWICK_PCH_HEADERS})
  if(PCH_TESTS)
    list(APPEND headers ${VARROWICK_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  # g++ 12 inlines std::string differently with the precompiled headers and
  # then reports false out-of-bounds copies (-Warray-bounds,
  # -Wstringop-overflow, -Wstringop-overread) in tests that build strings
  # with operator+; the
  # libraries show none.
  if(PCH_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  # Without a timestamp in the precompiled header, ccache can reuse what
  # clang compiled with it (ninja still rebuilds it when a header changes).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()
