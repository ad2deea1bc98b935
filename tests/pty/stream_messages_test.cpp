/*
 * Checks the JSON wire format of the terminal stream. serialize_remote_terminal_event must produce
 * exact text with the type key first. deserialize_remote_client_message must accept input and
 * resize frames whatever their key order or extra keys, and must refuse every other frame with an
 * exact reason. A mutation fuzz run then shows that the reader returns either a message or a
 * non-empty reason for any frame.
 */
#include "pty/stream_messages.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "support/mutation_fuzz.hpp"

namespace korvanel::pty {
namespace {

// Each case pairs a variant with its exact text, so key order and spacing are part of the
// contract. An Exit without a code writes exit_code as null instead of leaving the key out, and
// quotes in an error message come out escaped.
TEST(RemoteTerminalEvent, SerialisesWithTypeFirst) {
  struct Case {
    RemoteTerminalEvent event;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{RemoteTerminalEvent::Output{"aGk=", 7}}, R"({"type":"output","data":"aGk=","seq":7})"},
      {{RemoteTerminalEvent::Snapshot{"", 0}}, R"({"type":"snapshot","data":"","seq":0})"},
      {{RemoteTerminalEvent::Exit{}}, R"({"type":"exit","exit_code":null})"},
      {{RemoteTerminalEvent::Exit{3}}, R"({"type":"exit","exit_code":3})"},
      {{RemoteTerminalEvent::Error{"bad \"frame\""}}, R"({"type":"error","message":"bad \"frame\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_remote_terminal_event(c.event), c.text);
}

TEST(RemoteClientMessage, ParsesInputAndResize) {
  auto resize = deserialize_remote_client_message(R"({"type":"resize","rows":40,"cols":120})");
  ASSERT_TRUE(resize.has_value()) << resize.error();
  const auto* r = std::get_if<RemoteClientMessage::Resize>(&resize->value);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rows, 40);
  EXPECT_EQ(r->cols, 120);

  // The type tag does not have to come first, and an unknown key such as extra is ignored.
  auto input = deserialize_remote_client_message(R"({"data":"aGk=","type":"input","extra":1})");
  ASSERT_TRUE(input.has_value()) << input.error();
  const auto* i = std::get_if<RemoteClientMessage::Input>(&input->value);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->data, "aGk=");
}

TEST(RemoteClientMessage, RefusesOtherShapesWithTheirReason) {
  struct Case {
    const char* frame;
    const char* error;
  };
  // Reasons are compared word for word, including the field each one names. A rows value outside
  // the u16 range 0..65535 is refused both when too large (70000) and when negative. Fractions and
  // strings are refused by type, and a top level that is not an object is refused before any field
  // is read.
  const std::vector<Case> cases = {
      {R"({"type":"resize","rows":70000,"cols":120})", "invalid value: integer `70000`, expected u16 at `rows`"},
      {R"({"type":"resize","rows":-1,"cols":120})", "invalid value: integer `-1`, expected u16 at `rows`"},
      {R"({"type":"resize","rows":1.5,"cols":120})", "invalid type: floating point `1.5`, expected u16 at `rows`"},
      {R"({"type":"resize","rows":"40","cols":120})", "invalid type: string \"40\", expected u16 at `rows`"},
      {R"({"type":"resize","rows":40})", "missing field `cols`"},
      {R"({"type":"input"})", "missing field `data`"},
      {R"({"type":"input","data":5})", "invalid type: integer `5`, expected a string at `data`"},
      {R"({"type":"hello"})", "unknown variant `hello`, expected `input` or `resize`"},
      {R"({"data":"aGk="})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([1,2])", "invalid type: a sequence, expected internally tagged enum RemoteClientMessage"},
      {R"("input")", "invalid type: string \"input\", expected internally tagged enum RemoteClientMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto parsed = deserialize_remote_client_message(c.frame);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  // Not JSON at all: the parser's own words.
  auto garbage = deserialize_remote_client_message("{nope");
  // Malformed JSON yields the parser's own message, so only its non-emptiness is checked.
  ASSERT_FALSE(garbage.has_value());
  EXPECT_FALSE(garbage.error().empty());
}

// What the terminal socket does with a viewer's frame, on mutated frames:
// the message (and the input's bytes) or a reason, never a crash.
TEST(RemoteClientMessageFuzz, MutatedFramesNeverCrashTheReader) {
  // The seeds cover both variants, the u16 upper bound 65535, a nested extra value and empty input
  // data.
  const std::vector<std::string> seeds = {
      R"({"type":"input","data":"bHMgLWxhCg=="})",
      R"({"type":"resize","rows":40,"cols":120})",
      R"({"type":"resize","rows":65535,"cols":1,"extra":[1,{"x":null}]})",
      R"({"type":"input","data":""})",
  };
  // The tokens splice in structural characters, out-of-range and fractional numbers, the type and
  // data keys, padding characters, an escaped NUL and a lone non-ASCII byte.
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1", "65536", "1.0",
                                           "\"type\":", "\"input\"", "\"resize\"", "\"data\":", "==", "=",
                                           "\\u0000", "\xc3"};
  const auto run = korvanel::testing::run_mutation_fuzz(seeds, tokens, [](const std::string& text) {
    auto message = deserialize_remote_client_message(text);
    if (!message) {
      EXPECT_FALSE(message.error().empty());
      return;
    }
    // Input data is only required to be a string. When it also decodes as base64, encoding and
    // decoding the bytes again must give the same bytes.
    if (const auto* input = std::get_if<RemoteClientMessage::Input>(&message->value)) {
      auto bytes = base64_decode(input->data);
      if (bytes) {
        EXPECT_EQ(base64_decode(base64_encode(*bytes)).value(), *bytes);
      }
    }
  });
  // More than 100 mutated frames must have run, so an empty or truncated run cannot pass.
  EXPECT_GT(run.inputs, 100u);
}

}  // namespace
}  // namespace korvanel::pty
