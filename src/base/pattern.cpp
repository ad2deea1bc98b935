/*
 * Wraps PCRE2. The constructor compiles and JIT-compiles the pattern once, throwing logic_error
 * with PCRE2's message and the offset of the failure. find creates its own match data on each call
 * and frees it before returning, so calls share only the compiled code. capture takes group 1 of
 * find's leftmost match.
 */
#include "base/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvanel {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view pattern, Text text) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // In utf8 mode, PCRE2 checks the subject as UTF-8 and uses Unicode properties for classes. In
  // bytes mode it does neither.
  const std::uint32_t options = text == Text::utf8 ? PCRE2_UTF | PCRE2_UCP : 0;
  code_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern `" + std::string(pattern) + "` does not compile at " + std::to_string(offset) +
                           ": " + reinterpret_cast<const char*>(message));
  }
  // The JIT only speeds matching up; without it the interpreter answers the same.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

// Defined here, where Code is complete, so that the unique_ptr can destroy it.
Pattern::~Pattern() = default;

std::optional<PatternMatch> Pattern::find(std::string_view subject, std::size_t start) const {
  // A start equal to the size is still allowed, so that an empty match at the very end can be
  // found.
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!data) return std::nullopt;
  // In UTF mode PCRE2 checks the subject itself and answers ill-formed text
  // with a negative code, which counts as no match.
  static constexpr char kEmpty[] = "";
  // A default-constructed string_view has a null data pointer, so an empty literal is passed in
  // its place.
  const char* bytes = subject.data() ? subject.data() : kEmpty;
  const int rc =
      pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), start, 0, data, nullptr);
  std::optional<PatternMatch> out;
  // rc is one more than the highest group that was set. Zero or a negative value means no result
  // is built.
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    PatternMatch match;
    match.begin = ov[0];
    match.end = ov[1];
    for (std::uint32_t i = 1; i < pairs; ++i) {
      // Groups at or beyond rc were not set; for example, rc 2 with three groups leaves groups 2
      // and 3 as none. PCRE2_UNSET marks unset groups below that point.
      if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) {
        match.groups.emplace_back(std::nullopt);
      } else {
        // These views point into the caller's subject, so they stay valid only while that text
        // lives.
        match.groups.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    out = std::move(match);
  }
  pcre2_match_data_free(data);
  return out;
}

std::optional<std::string_view> Pattern::capture(std::string_view subject) const {
  auto match = find(subject);
  // A pattern without capture groups answers none even when it matches.
  if (!match || match->groups.empty()) return std::nullopt;
  return match->groups.front();
}

}  // namespace korvanel
