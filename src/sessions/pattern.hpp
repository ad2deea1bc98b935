#pragma once
// A compiled regular expression (PCRE2, UTF mode) that answers its first
// capture group. The session scanners run a handful of fixed patterns over
// many lines, so each pattern is compiled once and shared between threads.
#include <memory>
#include <optional>
#include <string_view>

namespace korvanel::sessions {

class Pattern {
 public:
  // The patterns are fixed texts of this program: one that does not compile
  // is a programmer error and throws.
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The text of capture group 1 at the leftmost match, or none when the
  // pattern does not match. `subject` must be valid UTF-8; text that is not
  // never matches.
  std::optional<std::string_view> capture(std::string_view subject) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace korvanel::sessions
