// The hardware path over the fake Media Foundation and transcoder: Annex-B
// conversion, the process-wide state, profile order, encoder choice,
// transform set-up and encoding, the transcoder's warm-up and bound, and
// the self-test; and what this machine (no Media Foundation) answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/annexb.hpp"
#include "media/fake_media.hpp"
#include "media/hardware_encoder.hpp"
#include "media/hardware_state.hpp"
#include "media/self_test.hpp"
#include "support/test_env.hpp"

namespace korvanel::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePlatform;
using testing::FakeTranscoderPlatform;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};

// Joins units, each after a four-byte 0, 0, 0, 1 start code.
Bytes annex(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
// Puts each unit after its size as a four-byte big-endian length, e.g. 0, 0, 0, 4 before a 4-byte
// unit.
Bytes prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
// Builds an MP4-style box: a four-byte big-endian size that counts the 8 header bytes, the
// four-character type, then the payload. An 8-byte payload gives size 16.
Bytes box(const char* type, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size() + 8);
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Builds the record avcc_to_annex_b parses: fixed header bytes, kSps after a two-byte length, one
// more byte, then kPps after a two-byte length. The next test cuts or alters it to see the parser
// refuse.
Bytes avcc_record() {
  Bytes r = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(kSps.size())};
  r.insert(r.end(), kSps.begin(), kSps.end());
  r.insert(r.end(), {1, 0, static_cast<std::uint8_t>(kPps.size())});
  r.insert(r.end(), kPps.begin(), kPps.end());
  return r;
}

TEST(AnnexB, ConvertsWhatHardwareEncodersHandBack) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  const Bytes mp4 = [] {
    Bytes b = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0});
    const Bytes mdat = box("mdat", prefixed({kIdr}));
    b.insert(b.end(), mdat.begin(), mdat.end());
    return b;
  }();
  // Type 24 is not a NAL unit a slice stream carries: not an exact walk.
  const Bytes odd_types = prefixed({{0x18, 1, 2, 3}});
  // Annex-B with either start-code length passes through unchanged, and length-prefixed units gain
  // start codes. An ftyp + mdat file yields the mdat's unit. A walk stopped by type 24 still
  // converts what it read. A length of 9 with only 2 bytes behind it gives nothing.
  const Case cases[] = {
      {"start codes kept", annex({kSps, kIdr}), annex({kSps, kIdr})},
      {"three-byte start code kept", Bytes{0, 0, 1, 0x65, 1}, Bytes{0, 0, 1, 0x65, 1}},
      {"length prefixed", prefixed({kSps, kPps, kIdr}), annex({kSps, kPps, kIdr})},
      {"mp4 mdat payload", mp4, annex({kIdr})},
      {"fallback walk as far as it goes", odd_types, annex({{0x18, 1, 2, 3}})},
      {"truncated length walk", Bytes{0, 0, 0, 9, 0x65, 1}, Bytes{}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_annex_b(c.in), c.out) << c.name;
}

TEST(AnnexB, ReadsParameterSetsFromAvcCAndPutsThemBeforeABareIdr) {
  // Dropping the last two bytes or changing the first byte to 2 makes the parse return empty.
  // find_avcc_parameter_sets locates the record inside an avcC box.
  EXPECT_EQ(avcc_to_annex_b(avcc_record()), annex({kSps, kPps}));
  Bytes truncated = avcc_record();
  truncated.erase(truncated.end() - 2, truncated.end());
  EXPECT_TRUE(avcc_to_annex_b(truncated).empty());
  Bytes version2 = avcc_record();
  version2[0] = 2;
  EXPECT_TRUE(avcc_to_annex_b(version2).empty());
  EXPECT_EQ(find_avcc_parameter_sets(box("avcC", avcc_record())), annex({kSps, kPps}));

  const Bytes sets = annex({kSps, kPps});
  // Sets are added only in front of the bare kIdr stream. A stream already carrying kSps, or one
  // holding some other unit, comes back unchanged.
  EXPECT_EQ(with_parameter_sets(annex({kIdr}), sets), annex({kSps, kPps, kIdr}));
  EXPECT_EQ(with_parameter_sets(annex({kSps, kIdr}), sets), annex({kSps, kIdr}));
  EXPECT_EQ(with_parameter_sets(annex({{0x41, 1}}), sets), annex({{0x41, 1}}));
}

TEST(HardwareState, SwitchVendorRankAndJson) {
  EXPECT_TRUE(hardware_encoder_enabled_by_value(nullptr));
  // Unset, empty and values like "2" count as on. The off words match regardless of case and
  // surrounding spaces.
  for (const char* off : {"0", "false", " Off ", "NO", "disabled"}) EXPECT_FALSE(hardware_encoder_enabled_by_value(off)) << off;
  for (const char* on : {"2", "on", "", "yes"}) EXPECT_TRUE(hardware_encoder_enabled_by_value(on)) << on;

  struct Rank {
    const char* name;
    unsigned rank;
  };
  for (const auto& r : {Rank{"NVIDIA H.264 Encoder MFT", 0}, Rank{"Intel® Quick Sync Video H.264 Encoder MFT", 1},
                        Rank{"quick sync", 1}, Rank{"AMDh264Encoder", 2}, Rank{"Microsoft H264 Video Encoder MFT", 4},
                        Rank{"Vendor X", 3}}) {
    // The last name ranks 4 and an unknown vendor 3. The FakeHardware test below shows lower ranks
    // are tried first.
    EXPECT_EQ(hardware_encoder_vendor_rank(r.name), r.rank) << r.name;
  }

  korvanel::testing::ScopedEnv env;
  env.unset(kHardwareEncoderVariable);
  HardwareEncoderState state;
  const SteadyTime now = SteadyTime{} + 1h;
  auto json = hardware_encoder_state_json(state, now);
  EXPECT_EQ(json, nlohmann::json::parse(
                      R"({"preferredNow":true,"disabledRemainingSecs":null,"disableReason":null,"unsupportedProfiles":[]})"));
  // The disable lasts until now + 90.5 s, and the remaining time is reported as 90, so fractions
  // are dropped. At now + 91 s it has expired and hardware is preferred again.
  state.set_temporary_disable(now + 90s + 500ms, "test reason");
  json = hardware_encoder_state_json(state, now);
  EXPECT_EQ(json["preferredNow"], false);
  EXPECT_EQ(json["disabledRemainingSecs"], 90);
  EXPECT_TRUE(hardware_encoder_preferred_now(state, now + 91s));
  // Once all three profiles are unsupported, preferredNow stays false although the timed disable
  // has passed. disableReason then carries the mark_profile_unsupported text for 'h264es_mp4', and
  // the list comes back alphabetical.
  for (const char* p : kHardwareProfiles) state.mark_profile_unsupported(p, "gone");
  json = hardware_encoder_state_json(state, now + 91s);
  EXPECT_EQ(json["preferredNow"], false);
  EXPECT_EQ(json["disableReason"], "Profile 'h264es_mp4' marked unsupported for this process: gone");
  EXPECT_EQ(json["unsupportedProfiles"], nlohmann::json::parse(R"(["h264_mp4","h264es_mp4","mf_h264_transform"])"));
}

TEST(HardwareState, ThisMachineHasNoProfileToOffer) {
  // No Media Foundation on Linux: every profile is out from the start.
  auto json = hardware_encoder_state_json();
  EXPECT_EQ(json["preferredNow"], false);
  EXPECT_EQ(json["unsupportedProfiles"].size(), 3u);
  EXPECT_FALSE(hardware_encoder_preferred_now());
  // Even a plain 64x64 request fails here, and the message explains why no profile remains.
  auto created = create_hardware_h264_encoder(default_hardware_backends(), {.width = 64, .height = 64,
                                                                            .bitrate = 1'000'000, .fps = 30});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(),
            "Failed to initialize Windows hardware H.264 encoder. No supported profiles remain for this process: Profile "
            "'h264es_mp4' marked unsupported for this process: Media Foundation is not available on this platform");
}

TEST(HardwareProfiles, AttemptOrderFollowsPreferenceAndPin) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> preferred;
    bool pinned;
    std::set<std::string> unsupported;
    V order;
  };
  const Case cases[] = {
      {std::nullopt, false, {}, {"mf_h264_transform", "h264_mp4", "h264es_mp4"}},
      {"mf_h264_transform", true, {}, {"mf_h264_transform"}},
      {"mf_h264_transform", false, {"h264_mp4"}, {"mf_h264_transform", "h264es_mp4"}},
      {"h264es_mp4", true, {}, {"h264es_mp4"}},
      {"h264es_mp4", false, {}, {"h264es_mp4", "mf_h264_transform", "h264_mp4"}},
      {"h264_mp4", false, {"mf_h264_transform"}, {"h264_mp4", "h264es_mp4"}},
  };
  // As the table shows, with no preference the order is mf_h264_transform, h264_mp4, h264es_mp4. A
  // preferred profile goes first, and alone when pinned. Unsupported profiles drop out wherever
  // they would have stood.
  for (const auto& c : cases) EXPECT_EQ(hardware_profile_order(c.preferred, c.pinned, c.unsupported), c.order);
}

// backends() hands out pointers to the fixture's members, so state and clock persist across calls
// within one test. add returns a reference into platform.encoders, so the entry can be scripted
// after adding. request() is 64x32 at 2 Mbit/s and 30 fps, pinned to mf_h264_transform, so only
// the transform path is tried.
class FakeHardware : public ::testing::Test {
 protected:
  HardwareBackends backends() { return {&platform, &transcoder, &state, &clock}; }
  testing::FakeEncoderEntry& add(std::string name, std::string clsid) {
    platform.encoders.push_back({.name = std::move(name), .clsid = std::move(clsid)});
    return platform.encoders.back();
  }
  HardwareEncoderRequest request(std::optional<std::string> selector = std::nullopt) {
    return {.width = 64, .height = 32, .bitrate = 2'000'000, .fps = 30, .preferred_profile = "mf_h264_transform",
            .pinned = true, .selector = std::move(selector)};
  }
  FakePlatform platform;
  FakeTranscoderPlatform transcoder;
  HardwareEncoderState state;
  FakeClock clock;
};

TEST_F(FakeHardware, VendorOrderWithoutSelectorEnumerationOrderWithOne) {
  add("Microsoft H264 Encoder", "11111111-0000-0000-0000-000000000001");
  add("AMD H.264 Encoder", "22222222-0000-0000-0000-000000000002").activation_error = mf::Error{0x80004005, "Unspecified error"};
  add("Intel Quick Sync H.264", "33333333-0000-0000-0000-000000000003").activation_error = mf::Error{0x80004005, "Unspecified error"};
  add("NVIDIA H.264 Encoder MFT", "44444444-0000-0000-0000-000000000004").activation_error = mf::Error{0x80004005, "Unspecified error"};

  // With no selector, activation follows vendor rank, not enumeration order. The code falls
  // through each failing entry until the last one succeeds.
  auto e = create_hardware_h264_encoder(backends(), request());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(platform.activation_log,
            (std::vector<std::string>{"NVIDIA H.264 Encoder MFT", "Intel Quick Sync H.264", "AMD H.264 Encoder",
                                      "Microsoft H264 Encoder"}));
  EXPECT_EQ((*e)->friendly_name, "Microsoft H264 Encoder");

  platform.activation_log.clear();
  // " NV " matches "nvidia" case-insensitively; the CLSID's first digits work too.
  auto nv = create_hardware_h264_encoder(backends(), request(" NV "));
  ASSERT_FALSE(nv);
  EXPECT_EQ(platform.activation_log, (std::vector<std::string>{"NVIDIA H.264 Encoder MFT"}));
  EXPECT_NE(nv.error().find("mf_h264_transform: IMFActivate::ActivateObject<IMFTransform> failed for enumerated hardware "
                            "encoders: NVIDIA H.264 Encoder MFT [44444444-0000-0000-0000-000000000004]: Unspecified "
                            "error (0x80004005). Available encoders: Microsoft H264 Encoder"),
            std::string::npos)
      << nv.error();
  // A selector matching the start of a CLSID picks that entry.
  auto by_clsid = create_hardware_h264_encoder(backends(), request("11111111"));
  ASSERT_TRUE(by_clsid) << by_clsid.error();

  // The error shows the selector lowercased and lists every entry's name and CLSID, joined by " |
  // ".
  auto none = create_hardware_h264_encoder(backends(), request("Qualcomm"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Failed to initialize Windows hardware H.264 encoder. Profiles tried: mf_h264_transform: No enumerated "
            "hardware H.264 MFT matched selector 'qualcomm'. Available encoders: Microsoft H264 Encoder "
            "[11111111-0000-0000-0000-000000000001] | AMD H.264 Encoder [22222222-0000-0000-0000-000000000002] | Intel "
            "Quick Sync H.264 [33333333-0000-0000-0000-000000000003] | NVIDIA H.264 Encoder MFT "
            "[44444444-0000-0000-0000-000000000004]");
}

// With no encoders the failure leaves the profile usable. Only the kNoSuitableTransform
// enumeration error marks it unsupported for the process, after which the pinned request has
// nothing left to try.
TEST_F(FakeHardware, NoSuitableTransformMarksTheProfileUnsupported) {
  auto e = create_hardware_h264_encoder(backends(), request());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Failed to initialize Windows hardware H.264 encoder. Profiles tried: mf_h264_transform: No "
                       "hardware H.264 MFT encoder was enumerated.");
  EXPECT_TRUE(state.view().unsupported.empty());
  platform.enumerate_error = mf::Error{mf::kNoSuitableTransform, "no suitable transformation was found"};
  e = create_hardware_h264_encoder(backends(), request());
  ASSERT_FALSE(e);
  EXPECT_TRUE(state.view().unsupported.contains("mf_h264_transform"));
  // Pinned to the one unsupported profile: nothing remains.
  e = create_hardware_h264_encoder(backends(), request());
  EXPECT_NE(e.error().find("No supported profiles remain for this process: Profile 'mf_h264_transform' marked "
                           "unsupported"),
            std::string::npos)
      << e.error();
}

TEST_F(FakeHardware, TransformSetUpAndEncodeSyncAndAsync) {
  auto& entry = add("NVIDIA", "C1");
  entry.script->sequence_header = avcc_record();
  entry.script->not_accepting_once = true;
  auto e = create_hardware_h264_encoder(backends(), request());
  ASSERT_TRUE(e) << e.error();
  const auto& s = *entry.script;
  // Set-up writes frame size, frame rate and profile 77 into the output type. Of the default NV12
  // and ARGB32 offers it picks ARGB32, so the BGRA bytes go in as they are.
  EXPECT_EQ(s.output_ints.at(mf::kFrameSize), mf::pack_pair(64, 32));
  EXPECT_EQ(s.output_ints.at(mf::kFrameRate), mf::pack_pair(30, 1));
  EXPECT_EQ(s.output_ints.at(mf::kMpeg2Profile), 77u);
  EXPECT_EQ(s.input_subtype_set, mf::kSubtypeARGB32);
  EXPECT_EQ((*e)->input_kind, InputKind::Argb32);

  std::vector<std::uint8_t> bgra(64 * 32 * 4, 80);
  auto bytes = encode_frame_hardware(**e, bgra, nullptr, true, 0);
  ASSERT_TRUE(bytes) << bytes.error();
  // The pending output was read away, the frame submitted again, and the
  // cached parameter sets put before the bare IDR.
  EXPECT_EQ(s.discarded_outputs, 1);
  // Start codes 7, 8 and 5: the sets from the cached avcc_record come before the transform's IDR,
  // and ForceKeyFrame was the last property set.
  EXPECT_EQ(nal_types(*bytes), (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].bytes.size(), bgra.size());
  EXPECT_EQ(s.properties.back(), mf::CodecProperty::ForceKeyFrame);

  // NV12 preferred by the switch: the sample is Y then interleaved U/V.
  auto& async_entry = add("NVIDIA async", "C2");
  async_entry.script->async = true;
  auto req = request("async");
  req.input_preference = " NV12 ";
  auto a = create_hardware_h264_encoder(backends(), req);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(async_entry.script->unlocked);
  EXPECT_EQ((*a)->input_kind, InputKind::Nv12);
  // An NV12 encoder needs the I420 frame; given BGRA alone, the encode fails.
  EXPECT_FALSE(encode_frame_hardware(**a, bgra, nullptr, false, 0));
  // A 64x32 frame has 2048 luma bytes, and each chroma plane holds 512 (2048 / 4). The NV12 sample
  // is 2048 + 1024 bytes, and its first chroma pair is U = 2, V = 3.
  I420Frame i420{64, 32, Bytes(64 * 32, 1), Bytes(16 * 32, 2), Bytes(16 * 32, 3)};
  bytes = encode_frame_hardware(**a, bgra, &i420, false, 166'666);
  ASSERT_TRUE(bytes) << bytes.error();
  const auto& in = async_entry.script->inputs.back();
  ASSERT_EQ(in.bytes.size(), 64u * 32 + 2 * (64 * 32 / 4));
  EXPECT_EQ(in.bytes[64 * 32], 2);
  EXPECT_EQ(in.bytes[64 * 32 + 1], 3);
  EXPECT_EQ(in.time, 166'666);
  // The time passes through unchanged, and the duration is 10,000,000 / 30 = 333,333 in 100 ns
  // units.
  EXPECT_EQ(in.duration, 10'000'000 / 30);
}

TEST_F(FakeHardware, ASilentAsyncTransformFailsTheFrameAfter250Ms) {
  auto& entry = add("NVIDIA", "C1");
  entry.script->async = true;
  entry.script->silent = true;
  auto e = create_hardware_h264_encoder(backends(), request());
  ASSERT_TRUE(e) << e.error();
  std::vector<std::uint8_t> bgra(64 * 32 * 4);
  // The wait polls FakeClock, whose sleeps advance it, so the 250 ms timeout passes at once.
  // Landing below 260 ms bounds how far the last poll step overshoots.
  const auto before = clock.now();
  auto bytes = encode_frame_hardware(**e, bgra, nullptr, false, 0);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Timed out waiting for async MFT event 601 after 250ms");
  EXPECT_GE(clock.now() - before, 250ms);
  EXPECT_LT(clock.now() - before, 260ms);
}

TEST_F(FakeHardware, AnAsyncFlagThatCannotBeReadIsUsedAsItIs) {
  auto& entry = add("NVIDIA", "C1");
  entry.script->async_unreadable = true;
  entry.script->input_subtypes = {mf::kSubtypeYUY2};
  // An is_async read that fails is taken as synchronous instead of aborting set-up, so async stays
  // false and no unlock is needed.
  auto e = create_hardware_h264_encoder(backends(), request());
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE((*e)->async);
  // Neither ARGB32 nor NV12 offered: a built NV12 type is set.
  EXPECT_EQ(entry.script->input_subtype_set, mf::kSubtypeNV12);
}

TEST_F(FakeHardware, TranscoderWarmsUpThenFailsWithTheUnreadableText) {
  auto req = request();
  req.preferred_profile = "h264_mp4";
  // The empty stream script applies: every warm-up frame succeeds with no bytes, then the next
  // frame fails, reporting 0 bytes buffered.
  auto e = create_hardware_h264_encoder(backends(), req);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)->profile, "h264_mp4");
  std::vector<std::uint8_t> bgra(64 * 32 * 4);
  for (int i = 0; i < transcode::kWarmUpFrames; ++i) {
    auto bytes = encode_frame_hardware(**e, bgra, nullptr, false, i);
    ASSERT_TRUE(bytes) << "frame " << i << ": " << bytes.error();
    EXPECT_TRUE(bytes->empty());
  }
  auto bytes = encode_frame_hardware(**e, bgra, nullptr, false, 99);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(),
            "Windows hardware encoder produced no readable H.264 bytes for profile 'h264_mp4' (buffered 0 bytes).");
}

// A moov box holding an avcC box with the record, followed by an mdat holding kIdr behind a
// four-byte length.
Bytes mp4_fragment_with_idr() {
  Bytes out = box("moov", box("avcC", avcc_record()));
  const Bytes mdat = box("mdat", prefixed({kIdr}));
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

TEST_F(FakeHardware, TranscoderBoundsItsBufferAndExtractsH264) {
  auto req = request();
  req.preferred_profile = "h264es_mp4";
  std::vector<std::uint8_t> bgra(64 * 32 * 4);

  // More than 2 MiB of unread MP4 data that holds no H.264: the last
  // 512 KiB stay.
  transcoder.script->on_frame = [](testing::StreamScript& s, int) { s.stream.assign(transcode::kBufferBound + 1000, 0); };
  // After one frame of kBufferBound + 1000 zero bytes with no H.264 in them, the transcoder keeps
  // only kBufferKeep bytes and returns no output.
  auto junk = create_hardware_h264_encoder(backends(), req);
  ASSERT_TRUE(junk) << junk.error();
  auto first = encode_frame_hardware(**junk, bgra, nullptr, false, 1000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ((*junk)->transcoder->buffered(), transcode::kBufferKeep);

  // A header with its avcC and a fragment: the parameter sets go before
  // the IDR, and warming up is over for good.
  transcoder.script = std::make_shared<testing::StreamScript>();
  // Only encoders created after this assignment get the new script. Frame 0 writes nothing, and
  // frame 1 writes the whole fragment.
  transcoder.script->on_frame = [](testing::StreamScript& s, int frame) {
    if (frame == 1) s.stream = mp4_fragment_with_idr();
  };
  auto e = create_hardware_h264_encoder(backends(), req);
  ASSERT_TRUE(e) << e.error();
  // The first frame still warms up. The second extracts kIdr from the mdat and puts the avcC's
  // sets before it, which sets warm_up_left to 0.
  EXPECT_TRUE(encode_frame_hardware(**e, bgra, nullptr, false, 1000)->empty());
  auto second = encode_frame_hardware(**e, bgra, nullptr, false, 2000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, annex({kSps, kPps, kIdr}));
  EXPECT_EQ((*e)->transcoder->warm_up_left(), 0);
}

TEST_F(FakeHardware, SelfTestReportsFortyFramesOnTheFake) {
  add("Intel Quick Sync", "AAAA");
  // The profile's surrounding spaces are trimmed and the selector is reported lowercased. The
  // first frame is 7 bytes: the fake's 4-byte start code plus its 3-byte IDR payload. Both
  // startups and shutdowns are 1, so the probe starts and shuts down the platform once.
  auto report = run_h264_encoder_probe(backends(), " mf_h264_transform ", 64, 32, 1'000'000, 30, std::string("intel"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["encodedFrameSizes"].size(), 40u);
  EXPECT_EQ((*report)["encodedFrameSizes"][0], 7);
  EXPECT_EQ((*report)["mftFriendlyName"], "Intel Quick Sync");
  EXPECT_EQ((*report)["mftClsid"], "AAAA");
  EXPECT_EQ((*report)["inputKind"], "ARGB32");
  EXPECT_EQ((*report)["mftSelector"], "intel");
  EXPECT_EQ((*report)["backend"], "windows_media_hardware");
  EXPECT_EQ(platform.startups, 1);
  EXPECT_EQ(platform.shutdowns, 1);

  // A transcoder that starts writing after a few frames.
  transcoder.script->on_frame = [](testing::StreamScript& s, int frame) {
    // Frames 0 to 2 write nothing, and each later frame appends another fragment.
    if (frame < 3) return;
    const Bytes more = mp4_fragment_with_idr();
    s.stream.insert(s.stream.end(), more.begin(), more.end());
  };
  // The transcoder path reports 0 bytes for its first warm-up frame and no CLSID or inputKind,
  // since no transform is involved.
  auto transcoded = run_h264_encoder_probe(backends(), "h264_mp4", 64, 32, 1'000'000, 30, std::nullopt);
  ASSERT_TRUE(transcoded) << transcoded.error();
  EXPECT_EQ((*transcoded)["encodedFrameSizes"][0], 0) << "a transcoder warms up";
  EXPECT_TRUE((*transcoded)["mftClsid"].is_null());
  EXPECT_TRUE((*transcoded)["inputKind"].is_null());

  // A name outside the three profiles is refused before any encoder is made, and the error lists
  // the accepted ones.
  auto refused = run_h264_encoder_probe(backends(), "h264", 64, 32, 1'000'000, 30, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Unsupported Windows hardware H.264 profile 'h264'. Expected one of: mf_h264_transform, h264_mp4, h264es_mp4");
}

TEST(SelfTest, ThisMachineSaysMediaFoundationIsAbsent) {
  // On this machine MFStartup reports Media Foundation as absent, and the CLI probe returns that
  // error as it stands.
  auto report = run_cli_h264_probe();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "MFStartup failed: Media Foundation is not present on this system");
}

}  // namespace
}  // namespace korvanel::media
