#pragma once
// Helpers for the listener's flood test: the test binary runs itself inside
// a network namespace with `kFloodNodeEnv` set, and `main` hands over to
// `run_flood_node` instead of running tests. The variable's value says what
// to do:
//
//   "flood <ip> <port> <idle> <trickling> <tls>"
//       holds that many connections to the listener: idle ones (TCP only,
//       never a byte), trickling ones (a byte of a TLS record every half
//       second) and TLS-then-silent ones (a full TLS handshake, then
//       nothing), and opens each one again as soon as the listener closes
//       it. Prints "flooding" once every connection was opened at least once,
//       and "opened <n>" when its standard input ends, then exits.
//   "honest <ip> <port> <count>"
//       connects `count` times in turn as a new device would (TCP, TLS,
//       `device` handshake, the listener's reply), each attempt bounded,
//       printing "connect ok <ms>" or "connect failed <ms> <why>" per
//       attempt and "done" at the end.

#include <string>

namespace varrowick::test {

inline constexpr const char* kFloodNodeEnv = "VARROWICK_FLOOD_NODE";

// The process's exit code.
int run_flood_node(const std::string& command);

}  // namespace varrowick::test
