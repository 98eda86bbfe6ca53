# The test executables and their support code compile at a lighter
# optimisation level than the rest of an optimised build. Tests are never
# timed (speed is measured in bench/, against the libraries at the build's
# own level), and a large part of a test file's compile time goes to
# optimising the instantiations of GoogleTest, Asio and the coroutines it
# spells out; the libraries, tools and benchmarks the tests link keep the
# build type's flags.
#
# -Og rather than -O1: over a sample of 21 test sources (the ten heaviest and
# a spread of the rest) the compiler's CPU time was 370 s at -O2, 284 s at -O1
# and 239 s at -Og, and the unit and integration tests ran as long as with
# -O2 (about 2.5 minutes at -j8 on 8 cores). -O0 was not tried: the tests
# that move files through Asio's coroutines would run its code unoptimised.
#
# Empty VARROWICK_TEST_OPTIMIZATION leaves the tests at the build type's level
# too. Debug builds (the dev and asan presets) are not touched.

set(VARROWICK_TEST_OPTIMIZATION "-Og" CACHE STRING
  "Optimisation flag for the test-only targets in optimised builds (empty: the build type's own)")

# varrowick_test_target(<target>...): compiles each test-only <target> at
# VARROWICK_TEST_OPTIMIZATION in the optimised configurations. The flag comes
# after the configuration's own on the command line, so it is the one used.
function(varrowick_test_target)
  if(NOT VARROWICK_TEST_OPTIMIZATION)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${VARROWICK_TEST_OPTIMIZATION}>)
  endforeach()
endfunction()
