// Asio's own compiled parts (its scheduler, reactor, socket operations and
// TLS engine), built once here. Every target compiles against Asio with
// BOOST_ASIO_SEPARATE_COMPILATION (see the top CMakeLists.txt), so its
// headers declare these functions instead of defining them inline in each
// source that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
