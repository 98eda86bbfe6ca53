# The libraries (core, service, desktop, and the fuzz build's readers) are
# unity builds like the test executables (cmake/test_targets.cmake): eight
# sources at a time, in the order of their paths (so mostly of one folder),
# are compiled as one, at the build type's own
# flags, so Asio, OpenSSL, nlohmann/json, spdlog and the project's own headers
# are parsed, and the templates they share instantiated and optimised, once
# per eight sources instead of once per source. Sources of one library
# therefore keep their file-local names (helpers and constants in the unnamed
# namespace, file-level using-declarations, macros) apart from each other's;
# a helper two of them need lives in a header of its own. An edited source
# recompiles its batch. VARROWICK_LIBRARY_UNITY=0 compiles each source alone
# (the way to check that every source includes what it uses).
set(VARROWICK_LIBRARY_UNITY 8 CACHE STRING
  "Library sources compiled together per unity source (0: each alone)")

# varrowick_unity_build(<target> <batch size>): compiles <target> in batches
# of <batch size> sources; 0 or empty leaves it one source per object.
function(varrowick_unity_build target batch)
  if(NOT batch)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # A source included into a unity source counts as a header to g++, which
  # then warns of every coroutine frame or closure of a template from a real
  # header that holds a type of the source's unnamed namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# varrowick_library_unity(<target>...): each library <target> in batches of
# VARROWICK_LIBRARY_UNITY sources.
function(varrowick_library_unity)
  foreach(target IN LISTS ARGN)
    varrowick_unity_build(${target} "${VARROWICK_LIBRARY_UNITY}")
  endforeach()
endfunction()
