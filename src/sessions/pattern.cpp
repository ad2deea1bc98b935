#include "sessions/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace korvanel::sessions {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view expression) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), PCRE2_UTF,
                              &error, &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern `" + std::string(expression) + "` does not compile at " +
                           std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
  // The JIT only speeds matching up; without it the interpreter answers the same.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() = default;

std::optional<std::string_view> Pattern::capture(std::string_view subject) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!data) return std::nullopt;
  // PCRE2 checks the subject's UTF-8 itself and refuses ill-formed text with
  // a negative answer, which counts as no match.
  static constexpr char kEmpty[] = "";
  const char* text = subject.data() ? subject.data() : kEmpty;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, 0, data, nullptr);
  std::optional<std::string_view> out;
  if (rc >= 2) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    if (ovector[2] != PCRE2_UNSET) out = subject.substr(ovector[2], ovector[3] - ovector[2]);
  }
  pcre2_match_data_free(data);
  return out;
}

}  // namespace korvanel::sessions
