// Asio's TLS functions, compiled once like asio_beast.cpp; a separate object so that only
// programs that use TLS pull it, and OpenSSL with it, from the archive.
#include <boost/asio/ssl/impl/src.hpp>
