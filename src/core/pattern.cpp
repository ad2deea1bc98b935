/*
 * Wraps a compiled PCRE2 pattern behind Impl so the header needs no PCRE2 include. The constructor
 * compiles once in UTF and Unicode-property mode, and find runs one match per call.
 */
#include "core/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace korvanel::core {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
};

Pattern::Pattern(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<const char*>(message));
  }
}

Pattern::~Pattern() {
  if (impl_ && impl_->code) pcre2_code_free(impl_->code);
}

std::optional<PatternMatch> Pattern::find(std::string_view text, std::size_t start) const {
  // A start equal to the size is allowed, so an empty match at the very end can still be found.
  if (start > text.size()) return std::nullopt;
  // Match data sized from the pattern holds one offset pair per group; it is made and freed on
  // each call, so find keeps no state.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data,
                             nullptr);
  std::optional<PatternMatch> out;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    PatternMatch m;
    m.begin = ov[0];
    m.end = ov[1];
    for (std::uint32_t i = 1; i < pairs; ++i) {
      // Groups past rc - 1 and groups marked PCRE2_UNSET become none: for (a)|(b) on "b", rc is 3
      // and group 1 is unset.
      if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) m.groups.emplace_back(std::nullopt);
      else m.groups.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    out = std::move(m);
  }
  pcre2_match_data_free(data);
  return out;
}

}  // namespace korvanel::core
