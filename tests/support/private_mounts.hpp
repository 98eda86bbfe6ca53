#pragma once
// A mount namespace of the test process's own, entered before main (and so
// before any thread starts: a namespace is per thread, and the threads of a
// service under test must see the volumes the test mounts). Nothing a test
// mounts there shows outside the process.

#include <string>

namespace varrowick::test {

// Empty when the namespace is there; otherwise why it is not (not root, no
// namespaces), for the test to skip with.
[[nodiscard]] const std::string& private_mounts_refused();

}  // namespace varrowick::test
