#include "shell/font_stacks.hpp"

#include <array>
#include <vector>

#include "base/utf8.hpp"

namespace korvanel::shell {

namespace {

// The families the engine resolves itself, without asking for a face by name.
constexpr std::array<std::string_view, 6> kGenericFamilies = {"serif",   "sans-serif", "monospace",
                                                              "cursive", "fantasy",    "system-ui"};

std::string_view unquoted(std::string_view family) {
  if (family.size() >= 2 && (family.front() == '\'' || family.front() == '"') && family.back() == family.front()) {
    return family.substr(1, family.size() - 2);
  }
  return family;
}

bool is_generic(std::string_view family) {
  const std::string lower = lower_ascii(family);
  for (const auto generic : kGenericFamilies) {
    if (lower == generic) return true;
  }
  return false;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> css_custom_property(std::string_view css, std::string_view name) {
  std::size_t from = 0;
  for (;;) {
    const auto at = css.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + name.size();
    // The whole name, declared: not a longer name, not a var() use.
    if (at > 0 && is_name_char(css[at - 1])) continue;
    const auto colon = css.find_first_not_of(" \t\r\n\f", from);
    if (colon == std::string_view::npos || css[colon] != ':') continue;
    const auto end = css.find_first_of(";}", colon);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_ascii(css.substr(colon + 1, end - colon - 1)));
  }
}

std::string font_stack_for(std::string_view stack, const std::function<bool(std::string_view)>& installed) {
  std::vector<std::string_view> kept;
  bool left_out = false;
  std::size_t from = 0;
  while (from <= stack.size()) {
    auto comma = stack.find(',', from);
    if (comma == std::string_view::npos) comma = stack.size();
    const auto family = trim_ascii(stack.substr(from, comma - from));
    from = comma + 1;
    if (family.empty()) continue;
    if (is_generic(family) || installed(unquoted(family))) kept.push_back(family);
    else left_out = true;
  }
  if (!left_out) return std::string(stack);
  std::string out;
  for (const auto family : kept) {
    if (!out.empty()) out += ", ";
    out += family;
  }
  return out;
}

std::string font_stack_overrides(std::string_view css, std::span<const std::string_view> properties,
                                 const std::function<bool(std::string_view)>& installed) {
  std::string declarations;
  for (const auto property : properties) {
    const auto stack = css_custom_property(css, property);
    if (!stack) continue;
    const std::string drawn = font_stack_for(*stack, installed);
    // A stack with nothing left would fall to the engine's default face,
    // which is not what the page asked for: it stays as written.
    if (drawn == *stack || drawn.empty()) continue;
    declarations += " " + std::string(property) + ": " + drawn + ";";
  }
  // Above the stylesheet's own :root rule whatever the order they are read in.
  return declarations.empty() ? std::string() : "html:root {" + declarations + " }";
}

}  // namespace korvanel::shell
