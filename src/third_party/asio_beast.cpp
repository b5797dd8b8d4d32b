// Asio's and Beast's own (non-template) functions, compiled here once for builds that define
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (see cmake/deps.cmake).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
