/*
 * Turns terminal events into JSON text frames and turns viewer frames back into messages. Output
 * and snapshot frames are built by joining strings in the order type, data, seq; exit and error
 * frames go through the ordered JSON writer. An incoming frame must parse as an object with a
 * string "type". It is then dispatched on that tag to the record reader of Input or Resize.
 */
#include "pty/stream_messages.hpp"

#include "base/json.hpp"

namespace korvanel::pty {
namespace {

// Base64 text needs no JSON escaping, so the frames that carry output (the
// ones sent thousands of times a second) are put together directly.
std::string data_frame(std::string_view type, const std::string& data, std::uint64_t seq) {
  const std::string seq_text = std::to_string(seq);
  std::string out;
  // The extra 30 covers the fixed text: 9 bytes for the type key, 10 for the data key, 8 for the
  // seq key and 1 closing brace, 28 in all.
  out.reserve(data.size() + seq_text.size() + type.size() + 30);
  out += R"({"type":")";
  out += type;
  out += R"(","data":")";
  out += data;
  out += R"(","seq":)";
  out += seq_text;
  out += '}';
  return out;
}

// The whole frame, its "type" key included, goes to the record reader, and a reader error is
// passed through unchanged.
template <class Variant>
Result<RemoteClientMessage> read_variant(const json::Json& frame) {
  auto read = json::read_record<Variant>(frame);
  if (!read) return fail(read.error());
  return RemoteClientMessage{std::move(*read)};
}

}  // namespace

std::string serialize_remote_terminal_event(const RemoteTerminalEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RemoteTerminalEvent::Snapshot>) {
          return data_frame("snapshot", e.data, e.seq);
        } else if constexpr (std::is_same_v<E, RemoteTerminalEvent::Output>) {
          return data_frame("output", e.data, e.seq);
        } else if constexpr (std::is_same_v<E, RemoteTerminalEvent::Exit>) {
          json::Ordered out = json::Ordered::object();
          out["type"] = "exit";
          // A missing exit code is written as null, not left out, so the key is always there.
          out["exit_code"] = e.exit_code ? json::Ordered(*e.exit_code) : json::Ordered(nullptr);
          return json::dump_compact(out);
        } else {
          json::Ordered out = json::Ordered::object();
          out["type"] = "error";
          out["message"] = e.message;
          return json::dump_compact(out);
        }
      },
      event.value);
}

Result<RemoteClientMessage> deserialize_remote_client_message(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed) return fail(parsed.error());
  const json::Json& frame = *parsed;
  if (!frame.is_object()) {
    return fail(json::detail::type_error(frame, "internally tagged enum RemoteClientMessage"));
  }
  const auto tag = frame.find("type");
  if (tag == frame.end()) return fail("missing field `type`");
  if (!tag->is_string()) return fail(json::detail::type_error(*tag, "variant identifier"));
  const std::string& type = tag->get_ref<const std::string&>();
  if (type == "input") return read_variant<RemoteClientMessage::Input>(frame);
  if (type == "resize") return read_variant<RemoteClientMessage::Resize>(frame);
  // Every tag other than the two known ones fails, and the message names both expected tags.
  return fail("unknown variant `" + type + "`, expected `input` or `resize`");
}

}  // namespace korvanel::pty
