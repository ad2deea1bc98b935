#pragma once
// The coroutine type of the event loop, for headers that declare coroutine
// functions. Running them, and the rest of the runtime's Asio side, is
// base/runtime_asio.hpp.
#include <boost/asio/awaitable.hpp>

namespace korvanel {

namespace asio = boost::asio;

}  // namespace korvanel
