// File transfers in a temporary home: names, limits, progress, the
// download pump, and uploads that never write through or over anything
// that was there before.
#include "remote_desktop/transfers.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "support/test_env.hpp"
#include "webrtc/stack.hpp"

namespace korvanel::remote_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates or truncates the file and writes the bytes in binary mode.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}
// Deterministic bytes in the range 0..250. For example, i = 2 with seed 0 gives 262 % 251 = 11. A
// reordered or lost chunk therefore shows up as a content mismatch.
std::string pattern(std::size_t n, char seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + std::size_t(seed)) % 251);
  return s;
}

// Isolated home with a clock fixed at 1,700,000,000,123 ms, which makes generated download ids
// predictable. home is declared first, so it exists before folder is built from it.
class Transfers : public ::testing::Test {
 protected:
  Transfers() : folder(home.home() / "Downloads" / "Korvanel Transfers"), transfers([] { return 1'700'000'000'123ULL; }) {}

  // Routes each message by its type field. All messages use channel 7, which pump_all checks for.
  Result<std::optional<json>> request(const json& m) { return transfers.handle(m["type"].get<std::string>(), m, 7); }
  // Returns the reply, or null when the call succeeded without one.
  json ok(const json& m) {
    auto r = request(m);
    EXPECT_TRUE(r) << m.dump() << ": " << (r ? "" : r.error());
    return r && *r ? **r : json(nullptr);
  }
  // Returns the error text, or an empty string if the call unexpectedly succeeded.
  std::string error(const json& m) {
    auto r = request(m);
    EXPECT_FALSE(r) << m.dump();
    return r ? "" : r.error();
  }
  json start(const std::string& id, const std::string& name, std::uint64_t total) {
    return ok({{"type", "file_transfer_upload_start"}, {"transferId", id}, {"fileName", name}, {"totalBytes", total}});
  }
  // Returns the progress message when one is due, and nullopt for a chunk that draws no reply.
  std::optional<json> chunk(const std::string& id, std::string_view bytes) {
    auto r = request({{"type", "file_transfer_upload_chunk"}, {"transferId", id}, {"data", base64_encode(bytes)}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
  }
  json complete(const std::string& id) { return ok({{"type", "file_transfer_upload_complete"}, {"transferId", id}}); }
  // Sorted because directory iteration order is unspecified.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Pumps until the download is gone; every message sent, in order.
  std::vector<json> pump_all(const ChannelTextSender& send = {}) {
    std::vector<json> sent;
    // Passes each text to the optional send first. A failure is returned without being recorded,
    // so a retried text appears only once in the result.
    ChannelTextSender record = [&](std::uint16_t channel, std::string_view text) -> Status {
      EXPECT_EQ(channel, 7);
      if (send)
        if (auto s = send(channel, text); !s) return s;
      sent.push_back(json::parse(text));
      return {};
    };
    // Capped at 100,000 turns so a pump that never finishes cannot hang the test.
    for (int turns = 0; transfers.download_active() && turns < 100'000; ++turns) EXPECT_TRUE(transfers.pump(record));
    return sent;
  }

  korvanel::testing::IsolatedHome home;
  fs::path folder;
  FileTransfers transfers;
};

TEST(TransferNames, AreSanitised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..\\..\\evil.txt", "evil.txt"},   {"../../etc/passwd", "passwd"},  {"a*b?.txt", "a_b_.txt"},
      {"...", "transfer.bin"},            {"", "transfer.bin"},            {"dir/", "transfer.bin"},
      {"  . report.pdf .  ", "report.pdf"}, {"a:b|c<d>\"e", "a_b_c_d__e"}, {"tab\there\x7f", "tab_here_"},
      {"\xc2\x85next", "_next"},          {"bad\xff.txt", "transfer.bin"}, {"naïve €.txt", "naïve €.txt"},
  };
  // Path parts are stripped, forbidden and control characters become underscores, and surrounding
  // spaces and dots are trimmed. Names that are empty, made only of dots, or invalid UTF-8 fall
  // back to transfer.bin.
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_transfer_file_name(in), out) << in;
  // The second argument replaces the default fallback name.
  EXPECT_EQ(sanitize_transfer_file_name("..", "download.bin"), "download.bin");
}

TEST(TransferNames, TheFolderIsUnderDownloads) {
  korvanel::testing::IsolatedHome home;
  korvanel::testing::ScopedEnv env;
  env.unset("XDG_DOWNLOAD_DIR");
  // With XDG_DOWNLOAD_DIR unset, Downloads under the home is used.
  EXPECT_EQ(transfer_target_folder(), home.home() / "Downloads" / "Korvanel Transfers");
  env.set("XDG_DOWNLOAD_DIR", (home.home() / "Fetched").string());
  EXPECT_EQ(transfer_target_folder(), home.home() / "Fetched" / "Korvanel Transfers");
  env.set("XDG_DOWNLOAD_DIR", "relative/place");
  // A relative XDG_DOWNLOAD_DIR is ignored, and the default applies.
  EXPECT_EQ(transfer_target_folder(), home.home() / "Downloads" / "Korvanel Transfers");
}

TEST_F(Transfers, UploadLandsWholeWithProgressAtEachQuarterMebibyte) {
  const std::string content = pattern(300'000);
  // Only the last path part of the name is kept, and the final path is already reserved and
  // reported when the upload starts.
  json started = start("u1", "../../evil.bin", content.size());
  EXPECT_EQ(started, (json{{"type", "file_transfer_ack"},
                           {"commandType", "file_transfer_upload_start"},
                           {"transferId", "u1"},
                           {"fileName", "evil.bin"},
                           {"savedPath", (folder / "evil.bin").string()},
                           {"totalBytes", 300'000}}));
  std::vector<std::size_t> progress_at;
  std::size_t n = 0;
  // Sends 12,288-byte chunks. Progress first appears at 22 × 12,288 = 270,336, the first total
  // past 262,144, and again at the 25th chunk, which brings the total to 300,000.
  for (std::size_t at = 0; at < content.size(); at += kDownloadChunkBytes) {
    ++n;
    auto p = chunk("u1", std::string_view(content).substr(at, kDownloadChunkBytes));
    if (p) {
      progress_at.push_back(n);
      EXPECT_EQ((*p)["type"], "file_transfer_progress");
      EXPECT_EQ((*p)["commandType"], "file_transfer_upload_chunk");
      EXPECT_EQ((*p)["totalBytes"], 300'000);
    }
  }
  // The 22nd chunk reaches 270,336 bytes; the 25th is the last.
  EXPECT_EQ(progress_at, (std::vector<std::size_t>{22, 25}));
  // Until the upload completes, the data lives only in the .part file.
  EXPECT_EQ(listing(), std::vector<std::string>{"evil.bin.part"});
  json done = complete("u1");
  EXPECT_EQ(done["savedPath"], (folder / "evil.bin").string());
  EXPECT_EQ(done["totalBytes"], 300'000);
  EXPECT_EQ(korvanel::testing::read_text(folder / "evil.bin"), content);
  // Completing renames the part to the final name and leaves nothing else behind.
  EXPECT_EQ(listing(), std::vector<std::string>{"evil.bin"});
}

TEST_F(Transfers, UploadRequestsAreChecked) {
  struct Case {
    json message;
    std::string error;
  };
  // An open 4-byte upload that several of the cases below refer to.
  start("open", "x.bin", 4);
  const std::vector<Case> cases = {
      {{{"type", "file_transfer_upload_start"}, {"totalBytes", 1}}, "file_transfer_upload_start requires transferId"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", ""}, {"totalBytes", 1}},
       "file_transfer_upload_start requires transferId"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", "open"}, {"totalBytes", 1}},
       "Upload transfer 'open' is already active"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", "t"}}, "file_transfer_upload_start requires totalBytes"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", "t"}, {"totalBytes", -1}},
       "file_transfer_upload_start requires totalBytes"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", "t"}, {"totalBytes", 2.5}},
       "file_transfer_upload_start requires totalBytes"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", "t"}, {"totalBytes", 0}}, "Upload file cannot be empty"},
      {{{"type", "file_transfer_upload_start"}, {"transferId", "t"}, {"totalBytes", kTransferLimitBytes + 1}},
       "Upload exceeds limit of 64 MiB"},
      {{{"type", "file_transfer_upload_chunk"}, {"data", "AA=="}}, "file_transfer_upload_chunk requires transferId"},
      {{{"type", "file_transfer_upload_chunk"}, {"transferId", "open"}}, "file_transfer_upload_chunk requires data"},
      {{{"type", "file_transfer_upload_chunk"}, {"transferId", "open"}, {"data", "A"}},
       "Invalid base64 file chunk: "},
      {{{"type", "file_transfer_upload_chunk"}, {"transferId", "gone"}, {"data", "AA=="}},
       "Upload transfer 'gone' not found"},
      {{{"type", "file_transfer_upload_chunk"}, {"transferId", "open"}, {"data", base64_encode("12345")}},
       "Upload transfer 'open' exceeded declared size"},
      {{{"type", "file_transfer_upload_complete"}}, "file_transfer_upload_complete requires transferId"},
      {{{"type", "file_transfer_upload_complete"}, {"transferId", "gone"}}, "Upload transfer 'gone' not found"},
      {{{"type", "file_transfer_upload_cancel"}, {"transferId", ""}}, "file_transfer_upload_cancel requires transferId"},
      {{{"type", "file_transfer_upload_cancel"}, {"transferId", "gone"}}, "Upload transfer 'gone' not found"},
  };
  for (const auto& c : cases) {
    std::string e = error(c.message);
    // Compared by prefix because the base64 error carries the decoder's detail after the colon.
    EXPECT_TRUE(e.starts_with(c.error)) << c.message.dump() << " -> " << e;
  }
  // The refused oversize chunk left the upload open and unwritten.
  EXPECT_TRUE(chunk("open", "1234"));
  // The refused chunk was not written, so four bytes still complete the upload exactly.
  EXPECT_EQ(complete("open")["totalBytes"], 4);
  EXPECT_EQ(korvanel::testing::read_text(folder / "x.bin"), "1234");

  // The limit itself is accepted.
  json big = start("big", "big.bin", kTransferLimitBytes);
  EXPECT_EQ(big["totalBytes"], kTransferLimitBytes);
  // Cancelling reports the bytes received so far, here 0, and removes the part file.
  json cancelled = ok({{"type", "file_transfer_upload_cancel"}, {"transferId", "big"}});
  EXPECT_EQ(cancelled["receivedBytes"], 0);
  EXPECT_EQ(listing(), std::vector<std::string>{"x.bin"});
}

TEST_F(Transfers, AnIncompleteUploadFailsAndLeavesNoPart) {
  start("u", "short.txt", 10);
  chunk("u", "12345");
  // Five of ten bytes is not enough, and the failed completion deletes the part file.
  EXPECT_EQ(error({{"type", "file_transfer_upload_complete"}, {"transferId", "u"}}),
            "Upload transfer 'u' incomplete: received 5 of 10 bytes");
  EXPECT_TRUE(listing().empty());
}

TEST_F(Transfers, SameNamesGetNumberedAndNothingIsOverwritten) {
  // One after the other.
  start("a", "report.pdf", 1);
  chunk("a", "A");
  complete("a");
  // report.pdf is now taken, so the next upload is numbered (1).
  json second = start("b", "report.pdf", 1);
  EXPECT_EQ(second["savedPath"], (folder / "report (1).pdf").string());
  chunk("b", "B");
  complete("b");

  // At once: each has its own temporary file and final name.
  json c = start("c", "report.pdf", 3);
  // Names are reserved when an upload starts, so c and d get (2) and (3) even though neither file
  // exists yet.
  json d = start("d", "report.pdf", 3);
  EXPECT_EQ(c["savedPath"], (folder / "report (2).pdf").string());
  EXPECT_EQ(d["savedPath"], (folder / "report (3).pdf").string());
  chunk("c", "CCC");
  chunk("d", "DDD");
  // Completing d before c changes neither name.
  complete("d");
  complete("c");
  EXPECT_EQ(korvanel::testing::read_text(folder / "report.pdf"), "A");
  EXPECT_EQ(korvanel::testing::read_text(folder / "report (1).pdf"), "B");
  EXPECT_EQ(korvanel::testing::read_text(folder / "report (2).pdf"), "CCC");
  EXPECT_EQ(korvanel::testing::read_text(folder / "report (3).pdf"), "DDD");

  // A file that appears under the reserved name meanwhile is kept.
  json e = start("e", "notes", 2);
  EXPECT_EQ(e["savedPath"], (folder / "notes").string());
  // Something writes a file under e's reserved name before e completes.
  write_file(folder / "notes", "someone else's");
  chunk("e", "EE");
  // On completion the upload moves to the next free name instead of overwriting the file that
  // appeared.
  json saved = complete("e");
  EXPECT_EQ(saved["savedPath"], (folder / "notes (1)").string());
  EXPECT_EQ(korvanel::testing::read_text(folder / "notes"), "someone else's");
  EXPECT_EQ(korvanel::testing::read_text(folder / "notes (1)"), "EE");
}

TEST_F(Transfers, LinksInTheFolderAreNeverWrittenThrough) {
  fs::create_directories(folder);
  const fs::path outside = home.home() / "precious.txt";
  write_file(outside, "keep me");
  fs::create_symlink(outside, folder / "a.txt");
  fs::create_symlink(outside, folder / "b.txt.part");
  json a = start("a", "a.txt", 3);
  json b = start("b", "b.txt", 3);
  // A link at the final name counts as taken, so a gets (1).
  EXPECT_EQ(a["savedPath"], (folder / "a (1).txt").string());
  // A link at the part name also counts as taken, so b moves to (1) as well.
  EXPECT_EQ(b["savedPath"], (folder / "b (1).txt").string());
  chunk("a", "new");
  chunk("b", "new");
  complete("a");
  complete("b");
  // Neither link was written through, so the file outside the folder is unchanged.
  EXPECT_EQ(korvanel::testing::read_text(outside), "keep me");
  EXPECT_EQ(korvanel::testing::read_text(folder / "a (1).txt"), "new");
}

TEST_F(Transfers, TheSessionsEndDeletesOpenTemporaryFiles) {
  start("a", "one.bin", 10);
  start("b", "two.bin", 10);
  chunk("a", "123");
  EXPECT_EQ(listing(), (std::vector<std::string>{"one.bin.part", "two.bin.part"}));
  // Deletes every open part file and forgets all open uploads.
  transfers.close_all();
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(transfers.open_uploads(), 0u);
}

TEST_F(Transfers, DownloadStreamsChunksThenCompletes) {
  // The colon in this name comes back as an underscore in fileName, while sourcePath stays
  // unchanged.
  const fs::path source = home.home() / "data" / "report:v2.bin";
  fs::create_directories(source.parent_path());
  const std::string content = pattern(30'000, 9);
  write_file(source, content);
  auto queued = request({{"type", "file_transfer_download_request"}, {"transferId", "d1"}, {"path", source.string()}});
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);  // the pump sends the start
  auto sent = pump_all();
  // The pump sends the start message, three chunks and the complete message.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], (json{{"type", "file_transfer_download_start"}, {"transferId", "d1"}, {"fileName", "report_v2.bin"},
                           {"totalBytes", 30'000}, {"sourcePath", source.string()}}));
  std::string received;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[1 + i]["type"], "file_transfer_download_chunk");
    EXPECT_EQ(sent[1 + i]["index"], i);
    auto bytes = base64_decode(sent[1 + i]["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    // 30,000 bytes = 12,288 + 12,288 + 5,424.
    EXPECT_EQ(bytes->size(), i < 2 ? 12'288u : 5'424u);
    received += *bytes;
  }
  EXPECT_EQ(received, content);
  EXPECT_EQ(sent[4], (json{{"type", "file_transfer_download_complete"}, {"transferId", "d1"},
                           {"fileName", "report_v2.bin"}, {"totalBytes", 30'000}}));
}

TEST_F(Transfers, DownloadRequestsAreChecked) {
  const fs::path empty = home.home() / "empty.txt";
  write_file(empty, "");
  const fs::path file = home.home() / "file.txt";
  write_file(file, "abc");
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"type", "file_transfer_download_request"}}, "file_transfer_download requires path"},
      {{{"type", "file_transfer_download_request"}, {"path", ""}}, "file_transfer_download requires path"},
      {{{"type", "file_transfer_download_request"}, {"path", home.home().string()}},
       "Requested path is not a regular file"},
      {{{"type", "file_transfer_download_request"}, {"path", empty.string()}}, "Requested file is empty"},
      {{{"type", "file_transfer_download_request"}, {"path", (home.home() / "missing").string()}},
       "Failed to stat remote file: No such file or directory"},
      {{{"type", "file_transfer_download_cancel"}}, "file_transfer_download_cancel requires transferId"},
      {{{"type", "file_transfer_download_cancel"}, {"transferId", "x"}}, "Download transfer 'x' not found"},
  };
  for (const auto& [m, e] : cases) EXPECT_EQ(error(m), e) << m.dump();

  // Without an id one is made from the clock; a second id is refused
  // while it runs, and names the running one.
  EXPECT_TRUE(request({{"type", "file_transfer_download_request"}, {"path", file.string()}}));
  ASSERT_TRUE(transfers.download());
  EXPECT_EQ(transfers.download()->transfer_id, "download-1700000000123");
  // A second download is refused while one is running, and the error names the running id.
  EXPECT_EQ(error({{"type", "file_transfer_download_request"}, {"transferId", "other"}, {"path", file.string()}}),
            "Download transfer 'download-1700000000123' is already active");
  // Cancelling an id that is not running fails even while another download is active.
  EXPECT_EQ(error({{"type", "file_transfer_download_cancel"}, {"transferId", "other"}}),
            "Download transfer 'other' not found");
  EXPECT_TRUE(transfers.download_active());
  // The cancel ack reports 0 received bytes because the pump never ran.
  json cancelled = ok({{"type", "file_transfer_download_cancel"}, {"transferId", "download-1700000000123"}});
  EXPECT_EQ(cancelled, (json{{"type", "file_transfer_ack"}, {"commandType", "file_transfer_download_cancel"},
                             {"transferId", "download-1700000000123"}, {"fileName", "file.txt"},
                             {"sourcePath", file.string()}, {"receivedBytes", 0}, {"totalBytes", 3}}));
  EXPECT_FALSE(transfers.download_active());
}

TEST_F(Transfers, TheSizeIsWhatWasRead) {
  // A file whose size on record is not its content: kernel attribute
  // files say 4096 and hold a line. The download carries what was read.
  const fs::path attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  // The test is skipped where this file is absent or reports no size.
  if (::stat(attribute.c_str(), &st) != 0 || st.st_size <= 0) GTEST_SKIP() << "no sysfs attribute file here";
  std::string content = korvanel::testing::read_text(attribute);
  ASSERT_FALSE(content.empty());
  // Makes sure the size on record really differs from the content, otherwise the test would prove
  // nothing.
  ASSERT_NE(std::uint64_t(st.st_size), content.size());
  ASSERT_TRUE(request({{"type", "file_transfer_download_request"}, {"transferId", "s"}, {"path", attribute.string()}}));
  auto sent = pump_all();
  ASSERT_GE(sent.size(), 3u);
  // totalBytes in the start message is the length of what was actually read.
  EXPECT_EQ(sent.front()["totalBytes"], content.size());
  EXPECT_EQ(base64_decode(sent[1]["data"].get<std::string>()).value_or(""), content);
}

TEST_F(Transfers, ThePumpRetriesRefusedWritesAndStopsWithItsChannel) {
  const fs::path file = home.home() / "f.bin";
  write_file(file, pattern(20'000));
  ASSERT_TRUE(request({{"type", "file_transfer_download_request"}, {"transferId", "r"}, {"path", file.string()}}));
  int calls = 0;
  std::string refused;
  // Odd-numbered writes are refused with would-block. The pump must keep the same text and offer
  // it again on its next turn.
  auto sent = pump_all([&](std::uint16_t, std::string_view text) -> Status {
    // Every second write finds the buffer full; the retry is the same text.
    if (++calls % 2 == 1) {
      refused = text;
      return fail(std::string(webrtc::kChannelWouldBlock));
    }
    EXPECT_EQ(text, refused);
    return {};
  });
  // 20,000 bytes = 12,288 + 7,712, so the download sends a start, two chunks and a complete
  // message.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["index"], 0);
  EXPECT_EQ(sent[2]["index"], 1);

  ASSERT_TRUE(request({{"type", "file_transfer_download_request"}, {"transferId", "g"}, {"path", file.string()}}));
  // The first pump sends the start message.
  EXPECT_TRUE(transfers.pump([](std::uint16_t, std::string_view) -> Status { return {}; }));
  // A gone channel ends the download, but the pump still reports success.
  EXPECT_TRUE(transfers.pump([](std::uint16_t, std::string_view) -> Status { return fail(std::string(webrtc::kChannelGone)); }));
  EXPECT_FALSE(transfers.download_active());

  ASSERT_TRUE(request({{"type", "file_transfer_download_request"}, {"transferId", "e"}, {"path", file.string()}}));
  // Any other send error is returned by the pump and also ends the download.
  auto broken = transfers.pump([](std::uint16_t, std::string_view) -> Status { return fail("DTLS write failed"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "DTLS write failed");
  EXPECT_FALSE(transfers.download_active());

  ASSERT_TRUE(request({{"type", "file_transfer_download_request"}, {"transferId", "c"}, {"path", file.string()}}));
  // Closing another channel leaves the download running. Closing channel 7, the one it sends on,
  // ends it.
  transfers.channel_closed(8);
  EXPECT_TRUE(transfers.download_active());
  transfers.channel_closed(7);
  EXPECT_FALSE(transfers.download_active());
}

}  // namespace
}  // namespace korvanel::remote_desktop
