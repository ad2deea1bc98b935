#pragma once
// A compiled PCRE2 pattern for the few fixed patterns the scanners use
// (Cargo table headers, skill front matter). Patterns are UTF-8 aware.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanel::core {

struct PatternMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Capture groups 1..n; an unset group is none.
  std::vector<std::optional<std::string_view>> groups;
};

class Pattern {
 public:
  // The pattern is a fixed text of ours: a compile failure is a programmer
  // error and throws.
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match at or after `start`; `text` must be valid UTF-8.
  std::optional<PatternMatch> find(std::string_view text, std::size_t start = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanel::core
