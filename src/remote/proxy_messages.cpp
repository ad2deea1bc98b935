/*
 * Decodes browser frames and builds small parts of outgoing messages. A frame is a JSON object or
 * a positional array. The array is rewritten into an object keyed by `kPositionalKeys` and read by
 * the same record reader, so both shapes obey one set of field rules. `unsigned_member` is the
 * shared reader of non-negative integers for listen options and preview numbering.
 */
#include "remote/proxy_messages.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace korvanel::remote {

namespace {

// The order here is the array layout, so index 0 is "id" and index 5 is "options".
constexpr std::array<std::string_view, 6> kPositionalKeys = {"id", "type", "cmd", "args", "event", "options"};

std::optional<std::uint64_t> unsigned_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed but non-negative number counts too; -1 or 2.5 reads as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Result<ProxyMessage> parse_proxy_message(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return json::read_record<ProxyMessage>(*parsed);
  // Shorter arrays simply leave trailing fields absent: [1,"invoke"] gives id 1 and type "invoke".
  if (parsed->size() > kPositionalKeys.size()) {
    return fail(fmt::format("invalid length {}, expected struct ProxyMessage with {} elements", parsed->size(),
                            kPositionalKeys.size()));
  }
  json::Json object = json::Json::object();
  for (std::size_t i = 0; i < parsed->size(); ++i) object[std::string(kPositionalKeys[i])] = (*parsed)[i];
  return json::read_record<ProxyMessage>(object);
}

ListenOptions read_listen_options(const std::optional<json::Json>& options) {
  ListenOptions out;
  if (!options) return out;
  out.after_seq = unsigned_member(*options, "afterSeq");
  out.max_width = unsigned_member(*options, "maxWidth");
  out.quality = unsigned_member(*options, "quality");
  out.interval_ms = unsigned_member(*options, "intervalMs");
  return out;
}

json::Json terminal_data_payload(std::string data, std::optional<std::uint64_t> seq, bool snapshot) {
  json::Json payload = json::Json::object();
  payload["data"] = std::move(data);
  payload["seq"] = seq ? json::Json(*seq) : json::Json(nullptr);
  payload["snapshot"] = snapshot;
  return payload;
}

std::chrono::milliseconds preview_interval(const ListenOptions& options) {
  const std::uint64_t asked =
      options.interval_ms.value_or(static_cast<std::uint64_t>(kDefaultPreviewInterval.count()));
  const auto low = static_cast<std::uint64_t>(kMinPreviewInterval.count());
  const auto high = static_cast<std::uint64_t>(kMaxPreviewInterval.count());
  // For example, `intervalMs` 10 becomes 40, 5000 becomes 1000, and absent gives 125.
  return std::chrono::milliseconds(std::clamp(asked, low, high));
}

std::optional<json::Json> number_preview_frame(json::Json frame, std::uint64_t& last_sequence) {
  const std::optional<std::uint64_t> own = unsigned_member(frame, "previewSequence");
  // If `last_sequence` is 4, a frame without its own number becomes 5 and is sent. A frame
  // carrying 4 yields nothing. One carrying 2 is sent and moves `last_sequence` back to 2.
  const std::uint64_t sequence = own ? *own : last_sequence + 1;
  // A non-object frame gets no number written, yet `last_sequence` still advances.
  if (!own && frame.is_object()) {
    frame["previewSequence"] = sequence;
    if (!frame.contains("previewCached")) frame["previewCached"] = false;
  }
  if (sequence == last_sequence) return std::nullopt;
  last_sequence = sequence;
  return frame;
}

}  // namespace korvanel::remote
