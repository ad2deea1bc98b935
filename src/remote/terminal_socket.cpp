#include "base/runtime.hpp"
#include "remote/server_internal.hpp"

namespace korvanel::remote::detail {

namespace {
constexpr std::string_view kNotYet = "Terminals are not available yet";
}

HttpAnswer terminal_list_answer(const RemoteHostState&) {
  return text_answer(503, "text/plain; charset=utf-8", std::string(kNotYet));
}

asio::awaitable<void> serve_terminal_socket(std::shared_ptr<ServerContext>, beast::tcp_stream stream, Request request,
                                            std::string, std::uint64_t) {
  auto response = to_response(text_answer(503, "text/plain; charset=utf-8", std::string(kNotYet)), request.version(),
                              false);
  co_await http::async_write(stream, response, use_nothrow);
}

}  // namespace korvanel::remote::detail
