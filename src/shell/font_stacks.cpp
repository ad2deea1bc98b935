#include "shell/font_stacks.hpp"

#include <algorithm>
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

std::string font_stack_for(std::string_view stack, const FontLookup& fonts) {
  std::vector<std::string_view> families;
  std::size_t from = 0;
  while (from <= stack.size()) {
    auto comma = stack.find(',', from);
    if (comma == std::string_view::npos) comma = stack.size();
    if (const auto family = trim_ascii(stack.substr(from, comma - from)); !family.empty()) families.push_back(family);
    from = comma + 1;
  }
  // From the last family back, so each family knows the one the engine
  // would fall through to after it. A generic family goes when that one is
  // a generic family with the same face; a face that cannot be told ("") is
  // never taken for another.
  std::vector<std::string_view> kept;
  std::string next_face;  // of the next family kept when it is generic, else ""
  for (auto family = families.rbegin(); family != families.rend(); ++family) {
    if (!is_generic(*family)) {
      if (!fonts.installed(unquoted(*family))) continue;
      kept.push_back(*family);
      next_face.clear();
      continue;
    }
    std::string face = fonts.generic_face(*family);
    if (!face.empty() && face == next_face) continue;
    kept.push_back(*family);
    next_face = std::move(face);
  }
  std::reverse(kept.begin(), kept.end());
  if (kept.size() == families.size()) return std::string(stack);
  std::string out;
  for (const auto family : kept) {
    if (!out.empty()) out += ", ";
    out += family;
  }
  return out;
}

std::string font_stack_overrides(std::string_view css, std::span<const std::string_view> properties,
                                 const FontLookup& fonts) {
  std::string declarations;
  for (const auto property : properties) {
    const auto stack = css_custom_property(css, property);
    if (!stack) continue;
    const std::string drawn = font_stack_for(*stack, fonts);
    // A stack with nothing left would fall to the engine's default face,
    // which is not what the page asked for: it stays as written.
    if (drawn == *stack || drawn.empty()) continue;
    declarations += " " + std::string(property) + ": " + drawn + ";";
  }
  // Above the stylesheet's own :root rule whatever the order they are read in.
  return declarations.empty() ? std::string() : "html:root {" + declarations + " }";
}

}  // namespace korvanel::shell
