#pragma once
// The interface's font stacks as this machine can draw them. The page names
// faces for every system it runs on (Windows, macOS and Linux browsers read
// the same stylesheet); a named face that is missing here costs the web
// engine a font-matching search for every size and weight it draws, and on
// Linux those searches were most of the page's first layout. A generic family
// that has no face of its own here costs the same searches before the engine
// falls through to the next one. The shell hands its own view the stacks
// with both left out: what is drawn stays the same, only the searches that
// could never succeed go.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanel::shell {

// The value of the first declaration of the custom property `name` ("--mono")
// in `css`, trimmed; nullopt when there is none.
std::optional<std::string> css_custom_property(std::string_view css, std::string_view name);

// How this machine resolves font families.
struct FontLookup {
  // Whether a face of the named family is installed.
  std::function<bool(std::string_view)> installed;
  // The face a generic family ("system-ui") resolves to, as a file name or
  // any other text that tells faces apart.
  std::function<std::string(std::string_view)> generic_face;
};

// `stack` (a CSS font-family list) without the named faces that are missing
// and without each generic family that resolves to the same face as the
// generic family the engine would fall through to after it (on a machine
// without a face of its own, "system-ui" resolves to the "sans-serif" face).
// Answers `stack` itself when nothing is left out.
std::string font_stack_for(std::string_view stack, const FontLookup& fonts);

// A rule that sets each of `properties` to its stack from `css` as
// font_stack_for leaves it, for those that change; "" when none does.
std::string font_stack_overrides(std::string_view css, std::span<const std::string_view> properties,
                                 const FontLookup& fonts);

}  // namespace korvanel::shell
