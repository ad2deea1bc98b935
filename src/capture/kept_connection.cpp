#include <cstdlib>

#include "capture/internal.hpp"

namespace korvanel::capture::detail {
namespace {

std::string display_named_now() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

}  // namespace

bool KeptConnection::stale() {
  if (!x_) return false;
  if (display_named_now() != display_) return true;
  // Reading first: a stopped server's socket holds what it sent before its
  // end, and only once that is read does the end show.
  x_->take_events();
  return x_->lost() || x_->hung_up();
}

Result<bool> KeptConnection::open() {
  if (x_) return false;
  const std::string display = display_named_now();
  auto x = x11::Connection::open();
  if (!x) return fail(x.error());
  x_.emplace(std::move(*x));
  display_ = display;
  return true;
}

}  // namespace korvanel::capture::detail
