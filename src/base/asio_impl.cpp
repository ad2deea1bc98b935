// The one translation unit that compiles Boost.Asio and Boost.Beast; every
// other file includes their headers with separate compilation switched on.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
