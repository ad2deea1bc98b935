#pragma once
// A compiled regular expression (PCRE2) for the fixed patterns of this
// program: session-file fields, Cargo table headers, skill front matter,
// tunnel addresses in an outside program's log. Compiled once, shared
// between threads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanel {

struct PatternMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Capture groups 1..n; an unset group is none.
  std::vector<std::optional<std::string_view>> groups;
};

class Pattern {
 public:
  // How the subject is read: as UTF-8 (Unicode classes; an ill-formed
  // subject never matches) or as plain bytes, for output that may hold
  // anything and is searched for ASCII only.
  enum class Text { utf8, bytes };

  // The pattern is a fixed text of ours: a compile failure is a programmer
  // error and throws.
  explicit Pattern(std::string_view pattern, Text text = Text::utf8);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match at or after `start`.
  std::optional<PatternMatch> find(std::string_view subject, std::size_t start = 0) const;

  // The text of capture group 1 at the leftmost match.
  std::optional<std::string_view> capture(std::string_view subject) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace korvanel
