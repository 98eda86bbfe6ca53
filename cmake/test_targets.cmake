# The test executables and their support code compile at a lighter
# optimisation level than the rest of an optimised build. Tests are never
# timed (speed is measured in bench/, against the libraries at the build's own
# level), and most of a test file's compile time goes to optimising the
# instantiations of GoogleTest, Asio and the coroutines it spells out; the
# libraries, tools and benchmarks the tests link keep the build type's flags.
#
# Empty VARROWICK_TEST_OPTIMIZATION leaves the tests at the build type's level
# too. Debug builds (the dev and asan presets) are not touched.

set(VARROWICK_TEST_OPTIMIZATION "-O1" CACHE STRING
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
