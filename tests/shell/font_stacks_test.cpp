// The font stacks the shell hands its view: faces the machine lacks are left
// out, and so are generic families that only fall through to the next one;
// the rest stay in their order, and the real stylesheet's two stacks are found.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/font_stacks.hpp"

namespace korvanel::shell {
namespace {

using Faces = std::map<std::string, std::string, std::less<>>;

// A machine with only the named `installed` faces, whose generic families
// resolve as `generic` says (a generic family not listed has a face of its
// own).
FontLookup only(std::set<std::string, std::less<>> installed, Faces generic = {}) {
  return FontLookup{
      .installed = [installed = std::move(installed)](std::string_view family) { return installed.contains(family); },
      .generic_face = [generic = std::move(generic)](std::string_view family) {
        const auto it = generic.find(family);
        return it == generic.end() ? "own face of " + std::string(family) : it->second;
      }};
}

const FontLookup kEverythingInstalled{.installed = [](std::string_view) { return true; },
                                      .generic_face = [](std::string_view family) { return std::string(family); }};

TEST(FontStacks, MissingFacesAreLeftOut) {
  struct Case {
    const char* stack;
    std::set<std::string, std::less<>> installed;
    const char* drawn;
    Faces generic = {};
  };
  const std::vector<Case> cases = {
      {"'Segoe UI', system-ui, -apple-system, sans-serif", {}, "system-ui, sans-serif"},
      {"'Cascadia Code', 'JetBrains Mono', \"Fira Code\", Consolas, monospace", {"Fira Code"}, "\"Fira Code\", monospace"},
      {"'Cascadia Code', 'JetBrains Mono', Consolas, monospace", {"JetBrains Mono", "Consolas"},
       "'JetBrains Mono', Consolas, monospace"},
      // Nothing to leave out: the stack as written, spacing included.
      {"'Segoe UI',system-ui", {"Segoe UI"}, "'Segoe UI',system-ui"},
      {"Monospace", {}, "Monospace"},
      {"serif, CURSIVE, fantasy", {}, "serif, CURSIVE, fantasy"},
      {"  Menlo ,  monospace ", {"Menlo"}, "  Menlo ,  monospace "},
      {"Menlo , , monospace", {}, "monospace"},
      // A generic family that resolves to the face of the one after it only
      // falls through to it; the last one always stays.
      {"'Segoe UI', system-ui, -apple-system, sans-serif", {}, "sans-serif",
       {{"system-ui", "DejaVuSans.ttf#0"}, {"sans-serif", "DejaVuSans.ttf#0"}}},
      {"system-ui, sans-serif", {}, "system-ui, sans-serif",
       {{"system-ui", "Cantarell.otf#0"}, {"sans-serif", "DejaVuSans.ttf#0"}}},
      {"sans-serif, system-ui", {}, "system-ui", {{"system-ui", "A#0"}, {"sans-serif", "A#0"}}},
      {"system-ui, 'DejaVu Sans', sans-serif", {"DejaVu Sans"}, "system-ui, 'DejaVu Sans', sans-serif",
       {{"system-ui", "A#0"}, {"sans-serif", "A#0"}}},
      // Faces that cannot be told are never taken for each other.
      {"system-ui, sans-serif", {}, "system-ui, sans-serif", {{"system-ui", ""}, {"sans-serif", ""}}},
      // Only the family the engine would fall through to counts.
      {"system-ui, monospace, sans-serif", {}, "system-ui, monospace, sans-serif",
       {{"system-ui", "A#0"}, {"sans-serif", "A#0"}}},
      {"system-ui, Menlo, sans-serif", {}, "sans-serif", {{"system-ui", "A#0"}, {"sans-serif", "A#0"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(font_stack_for(c.stack, only(c.installed, c.generic)), c.drawn) << c.stack;
  }
}

TEST(FontStacks, CustomPropertiesAreReadFromTheirDeclaration) {
  const std::string_view css =
      ":root {\n  --font-size: 13px;\n  --font : 'A', sans-serif ;\n  --mono: 'B', monospace }\n"
      "body { font-family: var(--font); }\n.x { --font: 'C'; }\n";
  EXPECT_EQ(css_custom_property(css, "--font"), "'A', sans-serif");
  EXPECT_EQ(css_custom_property(css, "--mono"), "'B', monospace");
  EXPECT_EQ(css_custom_property(css, "--font-size"), "13px");
  EXPECT_EQ(css_custom_property(css, "--serif"), std::nullopt);
  EXPECT_EQ(css_custom_property("body { font-family: var(--font); }", "--font"), std::nullopt);
  EXPECT_EQ(css_custom_property(":root { --font: 'A'", "--font"), std::nullopt);
}

// The rule is made from the stylesheet the program embeds: a stack renamed
// or moved there would silently bring the searches back.
TEST(FontStacks, TheInterfaceStacksAreFoundInItsStylesheet) {
  const auto css = find_asset("/styles.css");
  ASSERT_TRUE(css.has_value());
  constexpr std::array<std::string_view, 2> kStacks = {"--font", "--mono"};
  for (const auto name : kStacks) {
    const auto stack = css_custom_property(css->bytes, name);
    ASSERT_TRUE(stack.has_value()) << name;
    EXPECT_NE(font_stack_for(*stack, only({})), *stack) << name << " names faces a machine may lack: " << *stack;
  }
  EXPECT_EQ(font_stack_overrides(css->bytes, kStacks, kEverythingInstalled), "");
  const std::string rule = font_stack_overrides(css->bytes, kStacks, only({}));
  EXPECT_TRUE(rule.starts_with("html:root {")) << rule;
  EXPECT_NE(rule.find(" --font: "), std::string::npos) << rule;
  EXPECT_NE(rule.find(" --mono: "), std::string::npos) << rule;
}

TEST(FontStacks, AStackWithNoFaceLeftStaysAsWritten) {
  constexpr std::array<std::string_view, 1> kStacks = {"--font"};
  EXPECT_EQ(font_stack_overrides(":root { --font: 'Segoe UI', Tahoma; }", kStacks, only({})), "");
  EXPECT_EQ(font_stack_overrides(":root { --font: 'Segoe UI', Tahoma; }", kStacks, only({"Tahoma"})),
            "html:root { --font: Tahoma; }");
}

}  // namespace
}  // namespace korvanel::shell
