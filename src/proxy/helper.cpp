#include "proxy/helper_asio.hpp"

#include <fmt/format.h>

#include <utility>

namespace korvanel::proxy {

std::optional<std::string> ready_helper_endpoint(const Result<json::Json>& status) {
  if (!status || !status->is_object()) return std::nullopt;
  const auto flag = [&](const char* key) {
    const auto it = status->find(key);
    return it != status->end() && it->is_boolean() && it->get<bool>();
  };
  if (!flag("running") || !flag("ready")) return std::nullopt;
  const auto port = status->find("port");
  if (port == status->end() || !port->is_number_unsigned()) return std::nullopt;
  const auto number = port->get<std::uint64_t>();
  if (number == 0 || number > 65535) return std::nullopt;
  auto built = endpoint::session_helper_base_url(static_cast<std::uint16_t>(number));
  const auto named = status->find("helperEndpoint");
  if (named == status->end() || !named->is_string() || named->get<std::string>() != built) return std::nullopt;
  return built;
}

std::optional<std::string> proxy_ready_helper_endpoint(const SessionHelperStatusSource& status) {
  if (!status) return std::nullopt;
  return ready_helper_endpoint(status());
}

Result<json::Json> helper_request(Runtime& runtime, const std::string& url, std::string_view path,
                                  const std::optional<json::Json>& body, const std::optional<std::string>& token) {
  auto address = endpoint::parse_helper_url(url);
  if (!address) return fail(address.error());
  std::optional<std::string> text;
  if (body) text = json::dump_compact(*body);
  return run_helper_job(runtime, [url, address = std::move(*address), path = std::string(path), text,
                                 token]() -> asio::awaitable<Result<json::Json>> {
    auto reply = co_await endpoint::helper_exchange(address, url, text.has_value(), path, text, token);
    if (!reply) co_return fail(reply.error());
    if (reply->status < 200 || reply->status > 299) {
      co_return fail(fmt::format("Session helper request failed: {}", reply->status_text));
    }
    co_return json::parse_json(reply->body);
  });
}

namespace {

std::optional<Result<json::Json>> forward(const HelperLink& helper, std::string_view path,
                                          const std::optional<json::Json>& body) {
  const auto endpoint = proxy_ready_helper_endpoint(helper.status);
  if (!endpoint) return std::nullopt;
  if (!helper.runtime) return fail(std::string(endpoint::kHelperNeedsRuntime));
  return helper_request(*helper.runtime, *endpoint, path, body, helper.token ? helper.token() : std::nullopt);
}

}  // namespace

std::optional<Result<json::Json>> proxy_helper_get(const HelperLink& helper, std::string_view path) {
  return forward(helper, path, std::nullopt);
}

std::optional<Result<json::Json>> proxy_helper_post(const HelperLink& helper, std::string_view path,
                                                    const json::Json& body) {
  return forward(helper, path, body);
}

Result<json::Json> run_helper_job(Runtime& runtime, RequestJob job) {
  return endpoint::run_helper_request(runtime, std::move(job), kRequestThreadEnded);
}

}  // namespace korvanel::proxy
