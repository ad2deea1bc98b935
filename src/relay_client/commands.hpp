#pragma once
// The seven commands that give the page its relay client sessions: open one
// to a workstation instance, invoke a command there and wait for its
// answer, follow and stop following its events, send a raw channel frame,
// read a session's state and close it. Sessions live in the state's map
// from a successful connect until their disconnect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/awaitable.hpp"

namespace korvanel::relay_client {

// In seconds of the session clock (relay_client_seconds).
inline constexpr std::uint64_t kConnectWaitSecs = 15;
inline constexpr std::uint64_t kInvokeSendWaitSecs = 20;
inline constexpr std::uint64_t kInvokeReplySecs = 30;
inline constexpr std::uint64_t kEnvelopeSendWaitSecs = 15;

asio::awaitable<Result<json::Json>> relay_client_connect(const app::AppHandle& app,
                                                         std::shared_ptr<app::AppState> state,
                                                         std::string instance_id);
asio::awaitable<Result<json::Json>> relay_client_invoke(std::shared_ptr<app::AppState> state, std::string session_id,
                                                        std::string cmd, json::Json args);
asio::awaitable<Result<json::Json>> relay_client_listen(std::shared_ptr<app::AppState> state, std::string session_id,
                                                        std::string event, std::optional<json::Json> options);
asio::awaitable<Result<json::Json>> relay_client_unlisten(std::shared_ptr<app::AppState> state,
                                                          std::string session_id, std::string event);
asio::awaitable<Result<json::Json>> relay_client_send_envelope(std::shared_ptr<app::AppState> state,
                                                               std::string session_id, std::string channel,
                                                               std::string message_type, json::Json payload,
                                                               std::optional<std::uint64_t> seq,
                                                               std::optional<std::uint64_t> reference);
asio::awaitable<Result<json::Json>> relay_client_probe(std::shared_ptr<app::AppState> state, std::string session_id);
asio::awaitable<Result<json::Json>> relay_client_disconnect(std::shared_ptr<app::AppState> state,
                                                            std::string session_id);

}  // namespace korvanel::relay_client
