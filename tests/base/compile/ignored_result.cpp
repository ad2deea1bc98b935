// Built twice by nodiscard_check.cmake: with USE_RESULT it must build, and
// without it the ignored Status and Result must each stop the build.
#include "base/result.hpp"

namespace {

korvanel::Status save() { return korvanel::fail("Failed to save configuration: read-only"); }
korvanel::Result<int> count() { return 3; }

}  // namespace

int main() {
#ifdef USE_RESULT
  if (!save()) return 1;
  return *count() == 3 ? 0 : 1;
#else
  save();
  count();
  return 0;
#endif
}
