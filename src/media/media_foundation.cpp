/*
 * Gives mf::Error its text form and supplies the platform this build uses, one that reports Media
 * Foundation absent.
 */
#include "media/media_foundation.hpp"

#include <fmt/format.h>

namespace korvanel::media::mf {

std::string Error::text() const {
  // Without a message only the code prints, as eight upper-case hex digits.
  if (message.empty()) return fmt::format("0x{:08X}", code);
  // Code zero marks an error without a code, as mf_fail(0, ...) produces.
  if (code == 0) return message;
  return fmt::format("{} (0x{:08X})", message, code);
}

namespace {

// Linux: no Media Foundation, so nothing to start and nothing to list.
class AbsentPlatform final : public Platform {
 public:
  bool present() const override { return false; }
  Status startup() override { return fail(std::string("MFStartup failed: ") + kNotPresent); }
  void shutdown() override {}
  // Succeeds with an empty list, so callers see no encoders rather than an error.
  MfResult<std::vector<std::unique_ptr<Activation>>> enumerate_h264_encoders() override {
    return std::vector<std::unique_ptr<Activation>>{};
  }
  MfResult<std::unique_ptr<MediaType>> create_media_type() override { return mf_fail(0, kNotPresent); }
};

}  // namespace

Platform& default_platform() {
  // One function-local static shared by every caller.
  static AbsentPlatform platform;
  return platform;
}

}  // namespace korvanel::media::mf
