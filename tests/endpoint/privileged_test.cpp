// Privileged execution end to end on the file exchange: requests as the
// caller writes them, the broker's claim and its checks, the three paths
// of the caller with shortened waits, the consent-prompt runner through a
// fake pkexec, and the service host as a child process of the real binary.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "endpoint/broker_queue.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "endpoint/console_session.hpp"
#include "endpoint/liveness.hpp"
#include "endpoint/maintenance_host.hpp"
#include "endpoint/notify_socket.hpp"
#include "endpoint/privileged_execution.hpp"
#include "endpoint/privileged_request.hpp"

namespace korvanel::endpoint::test {
namespace {

constexpr uid_t kNobody = 65534;

class PrivilegedTest : public BundleTest {
 protected:
  PrivilegedTest() : timings_({std::chrono::milliseconds(1500), std::chrono::milliseconds(20)}) {}

  fs::path queue() const { return runtime() / "privileged-broker-queue"; }
  fs::path receipts() const { return runtime() / "privileged-broker-receipts"; }
  fs::path runner_requests() const { return runtime() / "privileged-runner-requests"; }
  fs::path log_file() const { return home_.home() / ".local/state/korvanel/logs/endpoint-service.log"; }

  // A request as the caller writes it, with its response in the receipts.
  fs::path enqueue(const std::string& id, Json request) {
    // Both folders are made here because a test may enqueue before any broker or caller has
    // created them.
    fs::create_directories(queue());
    fs::create_directories(receipts());
    // The default response path is in the receipts folder under the id, which is where response()
    // looks; a request that already names its own responsePath, as the 'answer elsewhere' cases
    // do, keeps it.
    if (!request.contains("responsePath")) request["responsePath"] = (receipts() / (id + "-response.json")).string();
    const fs::path path = queue() / (id + ".json");
    // The request is written whole through write_file_atomic, so a broker polling at the same time
    // never reads half of it; EXPECT rather than ASSERT because this helper returns a value.
    EXPECT_TRUE(write_file_atomic(path, request.dump(2)));
    return path;
  }

  // A request dated now, so it is still inside the fixture's 1500 ms age limit when a broker reads
  // it right after.
  static Json start_request() {
    return Json{{"actionKey", "endpoint.start_service"}, {"requestedAt", now_ms()}, {"serviceName", "KorvanelEndpointHost"}};
  }

  // The error_code overload turns a missing folder into an empty list instead of an exception, so
  // tests can check emptiness before anything made the folder.
  std::vector<fs::path> entries(const fs::path& dir) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
  }

  // A missing file and an unparseable one both count as no answer; tests only ask whether an
  // answer exists and what it holds.
  std::optional<Json> response(const std::string& id) const {
    const fs::path path = receipts() / (id + "-response.json");
    if (!fs::exists(path)) return std::nullopt;
    auto parsed = json::parse_json(file_text(path));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // The service host status as a live service host writes it: this process.
  void claim_running_service_host() {
    // The claim describes this test process, so the status names a live pid with its real start
    // time and binary, and a caller that is not elevated takes the queue path against it.
    const ProcessClaim claim = own_claim(now_ms());
    write_json(runtime() / "service-host-status.json",
               Json{{"mode", "service_host"}, {"ok", true}, {"pid", claim.pid}, {"present", true}, {"running", true},
                    {"serviceArg", "--service-host"}, {"serviceDisplayName", "Korvanel Endpoint Host"},
                    {"serviceName", "KorvanelEndpointHost"}, {"startedAt", *claim.started_at_ms},
                    {"supervision", Json::object()}, {"updatedAt", now_ms()}, {"executablePath", *claim.binary}});
  }

  // The shortened waits, 1500 ms for both the caller's wait and the broker's age limit, hold for
  // every derived test; tests that need a real answer make a longer ScopedPrivilegedTimings of
  // their own.
  ScopedPrivilegedTimings timings_;
};

// Tests that chown files or plant another account's files skip or fail through
// KORVANEL_SKIP_OR_FAIL when this is false.
bool is_root() { return ::geteuid() == 0; }

TEST(PrivilegedRequest, IdsKeepTheirFormAndNeverRepeatWithinAProcess) {
  // An id is two numbers and the action key with its dot turned into an underscore; the second
  // number must be this process's pid, and the set catches any repeat over 200 back-to-back calls.
  const std::regex form(R"(^(\d+)-(\d+)-endpoint_install_service$)");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_privileged_request_id("endpoint.install_service");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(PrivilegedRequest, BuiltRequestCarriesTheFieldsAndNullsForAbsentOnes) {
  PrivilegedActionFields fields;
  fields.action_key = "endpoint.stop_service";
  fields.inputs.service_name = "KorvanelEndpointHost";
  fields.inputs.start_after_install = false;
  // Fields left unset must come out as explicit JSON nulls, not missing keys, and requestedByPid
  // is the calling process's pid.
  const Json r = build_broker_request("1-2-endpoint_stop_service", fields, "/r/x-response.json");
  EXPECT_EQ(r["requestId"], "1-2-endpoint_stop_service");
  EXPECT_EQ(r["actionKey"], "endpoint.stop_service");
  EXPECT_EQ(r["trustClass"], "privileged");
  EXPECT_EQ(r["serviceName"], "KorvanelEndpointHost");
  EXPECT_EQ(r["startAfterInstall"], false);
  EXPECT_TRUE(r["displayName"].is_null());
  EXPECT_TRUE(r["executablePath"].is_null());
  EXPECT_TRUE(r["force"].is_null());
  EXPECT_EQ(r["responsePath"], "/r/x-response.json");
  EXPECT_EQ(r["requestedByPid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_TRUE(r["actionDefinition"].is_object());

  // set_execution_path adds the key to an object but hands any non-object back unchanged.
  EXPECT_EQ(set_execution_path(Json{{"ok", true}}, "uac_step_up")["executionPath"], "uac_step_up");
  EXPECT_EQ(set_execution_path(Json("text"), "uac_step_up"), Json("text"));
}

// publish_new_file must refuse a name that already exists rather than overwrite it, and leave no
// .tmp staging file behind in either outcome.
TEST_F(PrivilegedTest, PublishingNeverReplacesAFileAlreadyThere) {
  const fs::path path = data() / "answer.json";
  ASSERT_TRUE(publish_new_file(path, "{\"first\":1}"));
  EXPECT_FALSE(publish_new_file(path, "{\"second\":2}"));
  EXPECT_EQ(file_text(path), "{\"first\":1}");
  for (const auto& e : entries(data())) EXPECT_NE(e.extension(), ".tmp") << "a temporary file was left";
}

// Two passes: the first runs and answers the request, the second finds nothing and makes no
// systemctl call, showing the request was consumed and not left to run again.
TEST_F(PrivilegedTest, TheBrokerExecutesAQueuedRequestOnceAndAnswersIt) {
  enqueue("1-1-a", start_request());
  auto count = process_broker_queue();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_FALSE(systemctl_.calls().empty());
  auto answer = response("1-1-a");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["actionKey"], "endpoint.start_service");
  // The broker's own answer has no executionPath; that key is added on the caller's side, as
  // set_execution_path shows.
  EXPECT_FALSE(answer->contains("executionPath"));
  EXPECT_TRUE((*answer)["receiptFile"].is_string());
  EXPECT_TRUE(entries(queue()).empty());

  systemctl_.clear_log();
  count = process_broker_queue();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(systemctl_.calls().empty());
}

TEST_F(PrivilegedTest, TheBrokerRefusesWhatItMustNotRun) {
  struct Case {
    std::string name;
    Json request;
    std::optional<std::int64_t> age_ms;  // of requestedAt when the case runs; none: undated
    // Whether the broker's return count includes the request: expired requests are answered but
    // not counted, while bad keys and foreign binaries are counted and answered with
    // broker_execution_failed.
    bool counted;
    std::optional<std::string> error_code;  // of the response's result; none: no response
  };
  const std::string elsewhere = (data() / "elsewhere-response.json").string();
  // The stale case is 60 s old against the 1500 ms limit; the undated case has no requestedAt and
  // is treated as expired; 'answer elsewhere' runs the action but writes no response anywhere.
  const std::vector<Case> cases = {
      {"stale", Json{{"actionKey", "endpoint.start_service"}}, 60'000, false, "request_expired"},
      {"undated", Json{{"actionKey", "endpoint.start_service"}}, std::nullopt, false, "request_expired"},
      {"foreign binary", Json{{"actionKey", "endpoint.install_service"}, {"executablePath", "/tmp/evil"}}, 0, true,
       "broker_execution_failed"},
      {"no key", Json::object(), 0, true, "broker_execution_failed"},
      {"unknown key", Json{{"actionKey", "endpoint.format_disk"}}, 0, true, "broker_execution_failed"},
      {"answer elsewhere", Json{{"actionKey", "endpoint.stop_service"}, {"responsePath", elsewhere}}, 0, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl_.clear_log();
    // Dated as the case runs: the fixture's short wait is also the age limit.
    Json request = c.request;
    // requestedAt becomes now minus the age, e.g. now - 60000 for the stale case, while the
    // undated case gets no field at all.
    if (c.age_ms) request["requestedAt"] = static_cast<std::int64_t>(now_ms()) - *c.age_ms;
    // Every case reuses the id 1-2-x, so each round deletes its response at the end or the next
    // case would read the last one.
    enqueue("1-2-x", request);
    auto count = process_broker_queue();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.counted ? 1u : 0u);
    // Run or refused, every case must leave the queue empty.
    EXPECT_TRUE(entries(queue()).empty());
    EXPECT_FALSE(fs::exists(elsewhere));
    auto answer = response("1-2-x");
    if (!c.error_code) {
      EXPECT_FALSE(answer);
      // Only the 'answer elsewhere' case reaches here: the action ran even though no response was
      // written.
      EXPECT_FALSE(systemctl_.calls().empty());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["errorCode"], *c.error_code);
    // Refused requests must not reach systemctl at all.
    EXPECT_TRUE(systemctl_.calls().empty()) << "the action ran";
    fs::remove(receipts() / "1-2-x-response.json");
  }
}

// A truncated JSON request is deleted unrun, while a name with an upper-case extension is not
// taken as a request: it stays in place and is not run.
TEST_F(PrivilegedTest, UnreadableAndUpperCaseFilesAreNeverRun) {
  fs::create_directories(queue());
  write_text(queue() / "1-3-half.json", "{\"actionKey\": \"endpoint.st");
  write_text(queue() / "1-3-upper.JSON", start_request().dump());
  auto count = process_broker_queue();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_FALSE(fs::exists(queue() / "1-3-half.json"));
  EXPECT_TRUE(fs::exists(queue() / "1-3-upper.JSON"));
}

// A .processing claim with no lock held is taken as left by a killed broker: answered with
// broker_interrupted, removed, never run; a locked one is treated as still in progress.
TEST_F(PrivilegedTest, AClaimLeftByAKilledBrokerIsReceiptedOnceAndNotRun) {
  fs::create_directories(receipts());
  Json request = start_request();
  request["responsePath"] = (receipts() / "1-4-a-response.json").string();
  write_text(queue() / "1-4-a.processing", request.dump());
  // A claim whose broker still works on it holds the lock: left alone.
  write_text(queue() / "1-4-b.processing", start_request().dump());
  const int held = ::open((queue() / "1-4-b.processing").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // The lock stays held on this descriptor through both broker passes and is released only by the
  // close after them.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Two passes show the interrupted claim is answered only once and the locked claim survives
  // repeated rounds.
  ASSERT_TRUE(process_broker_queue());
  ASSERT_TRUE(process_broker_queue());
  ::close(held);
  EXPECT_TRUE(systemctl_.calls().empty());
  auto answer = response("1-4-a");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["errorCode"], "broker_interrupted");
  EXPECT_FALSE(fs::exists(queue() / "1-4-a.processing"));
  EXPECT_TRUE(fs::exists(queue() / "1-4-b.processing"));
}

TEST_F(PrivilegedTest, SendersOtherThanRootOrTheConsoleUserAreDeletedUnrun) {
  if (!is_root()) KORVANEL_SKIP_OR_FAIL("handing files to another account needs root");
  std::optional<uid_t> console_uid;
  // The stub reads console_uid by reference, so changing it between rounds changes which uid the
  // broker sees at the console.
  ScopedConsoleSession console([&]() -> std::optional<ConsoleSession> {
    if (!console_uid) return std::nullopt;
    ConsoleSession s;
    s.id = 2;
    s.uid = *console_uid;
    s.user = "nobody";
    return s;
  });
  // First round: nobody signed in, so nobody's request is deleted unrun and unanswered; second
  // round: nobody is at the console, so it is run and answered.
  for (const auto& uid : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
    SCOPED_TRACE(uid ? "nobody at the console" : "nobody signed in");
    console_uid = uid;
    systemctl_.clear_log();
    const fs::path path = enqueue("1-5-a", start_request());
    // Handing the queued file to nobody makes the request look sent by that account instead of
    // root.
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    auto count = process_broker_queue();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, uid ? 1u : 0u);
    EXPECT_EQ(response("1-5-a").has_value(), uid.has_value());
    EXPECT_EQ(systemctl_.calls().empty(), !uid.has_value());
    EXPECT_TRUE(entries(queue()).empty());
    fs::remove(receipts() / "1-5-a-response.json");
  }
}

TEST_F(PrivilegedTest, APlantedResponseIsNeitherReplacedByTheBrokerNorTakenByTheCaller) {
  if (!is_root()) KORVANEL_SKIP_OR_FAIL("planting a file of another account needs root");
  // The broker: the name is taken, so it answers nothing rather than
  // writing through it.
  fs::create_directories(receipts());
  // The response name is taken before the request is queued, so the broker finds it occupied.
  const fs::path planted = receipts() / "1-6-a-response.json";
  write_text(planted, "{\"ok\":true,\"forged\":true}");
  enqueue("1-6-a", start_request());
  ASSERT_TRUE(process_broker_queue());
  // Unchanged content shows the broker did not write through the planted file.
  EXPECT_EQ(file_text(planted), "{\"ok\":true,\"forged\":true}");

  // The caller: a response of another account is no answer.
  process_.elevated(false);
  // A live service host status sends the non-elevated caller onto the queue path; no broker runs
  // in this part, so only planted files can appear.
  claim_running_service_host();
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    while (!stop) {
      for (const auto& e : entries(queue())) {
        const fs::path answer = receipts() / (e.stem().string() + "-response.json");
        // Names that already have a response are skipped, so each queued request gets one planted
        // answer per round of the loop.
        if (fs::exists(answer)) continue;
        // Whole and foreign from the moment it appears.
        const fs::path staged = data() / "staged-response.json";
        write_text(staged, "{\"ok\":true,\"forged\":true}");
        ::chown(staged.c_str(), kNobody, kNobody);
        fs::rename(staged, answer);
      }
      // Polling every 5 ms puts the plant well inside the caller's 1500 ms wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  PrivilegedActionFields fields;
  fields.action_key = "endpoint.stop_service";
  auto result = execute_privileged_service_action(fields, std::nullopt);
  // The planter is stopped and joined before the asserts, so it no longer writes into the folders.
  stop = true;
  planter.join();
  ASSERT_TRUE(result) << result.error();
  // Ignoring the foreign file, the caller runs out its wait and reports broker_timeout.
  EXPECT_EQ((*result)["result"]["errorCode"], "broker_timeout");
  EXPECT_FALSE(result->contains("forged"));
}

TEST_F(PrivilegedTest, DirectPathsNameWhereTheyRanAndRecordFailures) {
  // Elevated, the action runs in this process and the passed grant comes back inside the result.
  process_.elevated(true);
  PrivilegedActionFields fields;
  fields.action_key = "endpoint.remove_service";
  auto local = execute_privileged_service_action(fields, Json{{"grant", {{"id", "g1"}}}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["executionPath"], "local_elevated_direct");
  EXPECT_EQ((*local)["result"]["grant"]["id"], "g1");

  // The upper-case --SERVICE-HOST argument still selects the service_host_direct path, so this
  // argument is matched without regard to case.
  process_.arguments({"korvanel", "--SERVICE-HOST"});
  process_.elevated(false);
  auto host = execute_privileged_service_action(fields, std::nullopt);
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ((*host)["executionPath"], "service_host_direct");

  // Receipts are counted before the failing call so the test can see exactly one more afterwards.
  const auto before = entries(receipts()).size();
  // Stopping a unit that is not installed is an error of the action.
  fields.action_key = "endpoint.stop_service";
  auto failed = execute_privileged_service_action(fields, std::nullopt);
  // A failed direct action comes back as an error, not a result object, yet still writes one
  // receipt.
  ASSERT_FALSE(failed);
  EXPECT_EQ(entries(receipts()).size(), before + 1) << "the failure left no receipt";
}

TEST_F(PrivilegedTest, TheQueuePathIsAnsweredByTheBrokerOrTimesOutAndWithdraws) {
  process_.elevated(false);
  claim_running_service_host();
  PrivilegedActionFields fields;
  fields.action_key = "endpoint.install_service";

  // With no broker running, the caller waits 1500 ms, reports broker_timeout, withdraws its
  // request and records the service_host_timeout phase.
  auto timed_out = execute_privileged_service_action(fields, std::nullopt);
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_EQ((*timed_out)["executionPath"], "service_host_queue");
  EXPECT_EQ((*timed_out)["result"]["errorCode"], "broker_timeout");
  EXPECT_TRUE(entries(queue()).empty()) << "the request outlived its caller";
  auto promotion = json::parse_json(file_text(runtime() / "endpoint-agent-promotion-status.json"));
  ASSERT_TRUE(promotion);
  EXPECT_EQ((*promotion)["phase"], "service_host_timeout");

  // A loaded machine may take longer than the short wait to run the action.
  ScopedPrivilegedTimings longer({std::chrono::milliseconds(30'000), std::chrono::milliseconds(20)});
  std::atomic<bool> stop{false};
  // This broker thread drains the queue every 10 ms while the caller waits up to 30 s.
  std::thread broker([&] {
    while (!stop) {
      (void)process_broker_queue();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto answered = execute_privileged_service_action(fields, std::nullopt);
  stop = true;
  broker.join();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["executionPath"], "service_host_queue");
  EXPECT_EQ((*answered)["actionKey"], "endpoint.install_service");
  // Any answer other than a timeout counts; the action itself may fail in the test bundle.
  EXPECT_NE((*answered)["result"]["errorCode"], "broker_timeout");
  EXPECT_TRUE(entries(queue()).empty());
  promotion = json::parse_json(file_text(runtime() / "endpoint-agent-promotion-status.json"));
  ASSERT_TRUE(promotion);
  EXPECT_EQ((*promotion)["phase"], "service_host_response");
}

// 40 requests from 4 processes against two brokers racing for the same claims.
TEST_F(PrivilegedTest, FourCallersOfTenRequestsAreEachAnsweredOnceByTwoBrokers) {
  process_.elevated(false);
  claim_running_service_host();
  // 120 s lets a loaded machine answer slowly without turning answers into timeouts.
  ScopedPrivilegedTimings longer({std::chrono::milliseconds(120'000), std::chrono::milliseconds(20)});
  constexpr int kCallers = 4;
  constexpr int kRequests = 10;
  // The callers are processes of their own (forked before any thread of
  // this one starts); each exits 0 only when all its requests were answered.
  std::vector<pid_t> callers;
  for (int c = 0; c < kCallers; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> answered{0};
      std::vector<std::thread> threads;
      for (int r = 0; r < kRequests; ++r) {
        // Ten threads per child each send one request, so one process has several requests queued
        // at once.
        threads.emplace_back([&] {
          PrivilegedActionFields fields;
          fields.action_key = "endpoint.stop_service";
          auto result = execute_privileged_service_action(fields, std::nullopt);
          // Only answers that came through the queue and are not timeouts count toward the child's
          // success.
          if (result && (*result)["executionPath"] == "service_host_queue" &&
              (*result)["result"].value("errorCode", "") != "broker_timeout") {
            ++answered;
          }
        });
      }
      // The child leaves with _exit, so it runs no fixture destructors or atexit handlers of the
      // copied test process.
      for (auto& t : threads) t.join();
      ::_exit(answered == kRequests ? 0 : 1);
    }
    callers.push_back(pid);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> executed{0};
  std::vector<std::thread> brokers;
  // Two brokers poll every 5 ms, each adding the count of every successful round to a shared
  // total.
  for (int b = 0; b < 2; ++b) {
    brokers.emplace_back([&] {
      while (!stop) {
        if (auto n = process_broker_queue()) executed += *n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Brokers stop only after every caller exits; stopping earlier would leave requests to time out.
  for (pid_t pid : callers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a caller missed an answer";
  }
  stop = true;
  for (auto& t : brokers) t.join();
  // Exactly 40 executions across both brokers means no request was claimed twice and none was
  // lost.
  EXPECT_EQ(executed.load(), static_cast<std::size_t>(kCallers * kRequests));
  std::size_t responses = 0;
  for (const auto& e : entries(receipts())) {
    if (e.filename().string().ends_with("-response.json")) ++responses;
  }
  // One response file per request, none doubled.
  EXPECT_EQ(responses, static_cast<std::size_t>(kCallers * kRequests));
  EXPECT_TRUE(entries(queue()).empty());
}

// The consent-path tests: the process is not elevated, reports the real binary as its executable,
// and finds a fake pkexec first on PATH.
class ConsentTest : public PrivilegedTest {
 protected:
  ConsentTest() {
    process_.elevated(false);
    process_.executable(kKorvanel);
    // data/bin goes before the inherited PATH, so the fake pkexec shadows any real one.
    env_.set("PATH", (data() / "bin").string() + ":" + std::getenv("PATH"));
    fs::create_directories(data() / "bin");
  }
  void fake_pkexec(const std::string& body) { testing::write_script(data() / "bin", "pkexec", body); }
};

TEST_F(ConsentTest, ARunnerThatConsentedAnswersThroughTheReceipts) {
  if (!is_root()) KORVANEL_SKIP_OR_FAIL("the runner works only in a runtime folder of root");
  // This fake pkexec consents: it sets PKEXEC_UID to the current uid and runs its arguments
  // directly.
  fake_pkexec("#!/bin/sh\nPKEXEC_UID=$(id -u) exec \"$@\"\n");
  PrivilegedActionFields fields;
  fields.action_key = "endpoint.stop_service";
  // The runner is the sanitized program itself, slow to start on a loaded machine.
  ScopedPrivilegedTimings longer({std::chrono::milliseconds(120'000), std::chrono::milliseconds(20)});
  auto result = execute_privileged_service_action(fields, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["actionKey"], "endpoint.stop_service");
  // Both outcomes of the action are accepted, but executionPath must match the result's ok flag.
  const bool ok = (*result)["result"].value("ok", false);
  EXPECT_EQ((*result)["executionPath"], ok ? "uac_step_up" : "uac_step_up_failed");
  EXPECT_NE((*result)["result"].value("stepUpOutcome", ""), "timed_out");
  // The runner's request file is gone afterwards.
  EXPECT_TRUE(entries(runner_requests()).empty());
}

TEST_F(ConsentTest, NoAnswerAndNoLauncherAreElevationResults) {
  struct Case {
    std::string name;
    std::optional<std::string> pkexec;
    std::string outcome;
    std::string message_start;
  };
  // A launcher that exits 126 and one that hangs both end as timed_out after the 1500 ms wait;
  // with no launcher at all the start fails.
  const std::vector<Case> cases = {
      {"declined", "#!/bin/sh\nexit 126\n", "timed_out",
       "Local UAC step-up for 'stop' did not complete within the broker timeout."},
      {"hangs", "#!/bin/sh\nexec sleep 60\n", "timed_out",
       "Local UAC step-up for 'stop' did not complete within the broker timeout."},
      {"missing", std::nullopt, "failed", "Local UAC step-up launcher for 'stop' failed to start. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is removed each round so the missing case finds none; that case also narrows PATH
    // to data/bin alone and comes last.
    fs::remove(data() / "bin" / "pkexec");
    if (c.pkexec) fake_pkexec(*c.pkexec);
    else env_.set("PATH", (data() / "bin").string());
    PrivilegedActionFields fields;
    fields.action_key = "endpoint.stop_service";
    auto result = execute_privileged_service_action(fields, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["executionPath"], "uac_step_up_failed");
    EXPECT_EQ((*result)["result"]["stepUpOutcome"], c.outcome);
    EXPECT_EQ((*result)["result"]["errorCode"], "requires_elevation");
    EXPECT_EQ((*result)["result"]["name"], "KorvanelEndpointHost");
    EXPECT_NE((*result)["result"]["message"].get<std::string>().find(c.message_start), std::string::npos)
        << (*result)["result"]["message"];
    // No runner request file is left in any case.
    EXPECT_TRUE(entries(runner_requests()).empty());
  }
}

TEST_F(PrivilegedTest, TheRunnerLogsWhatItCannotDoAndWritesOnlyIntoTheReceipts) {
  fs::create_directories(runner_requests());
  const fs::path elsewhere = data() / "elsewhere.json";
  Json request = start_request();
  request["responsePath"] = elsewhere.string();
  write_json(runner_requests() / "1-7-a.json", request);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<int> code;
  };
  // Without a request path the runner reports not selected, returns no code and logs nothing; the
  // mixed-case flag is still recognised, and a missing request and a foreign responsePath each
  // return 0 with one error line.
  const std::vector<Case> cases = {
      {"not selected", {"korvanel", "--privileged-action-runner"}, std::nullopt},
      {"missing request", {"korvanel", "--Privileged-Action-Runner", (runner_requests() / "gone.json").string()}, 0},
      {"answer elsewhere", {"korvanel", "--privileged-action-runner", (runner_requests() / "1-7-a.json").string()}, 0},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_privileged_action_runner(c.args), c.code);
    if (!c.code) continue;
    const std::string log = file_text(log_file());
    std::size_t now = 0;
    // Counts every error line in the log; moving at past each match keeps the search from finding
    // the same one again.
    for (std::size_t at = 0; (at = log.find("privileged-runner error: ", at)) != std::string::npos; ++at) ++now;
    // Each handled case adds exactly one error line, e.g. 1 after the missing request and 2 after
    // the foreign path.
    EXPECT_EQ(now, lines + 1) << log;
    lines = now;
  }
  // The runner never writes to the foreign responsePath.
  EXPECT_FALSE(fs::exists(elsewhere));
}

class ServiceHostTest : public PrivilegedTest {
 protected:
  // Stops any maintenance host the test left, whatever the outcome of its asserts.
  ~ServiceHostTest() override { (void)stop_maintenance_host(); }

  std::unique_ptr<ChildProcess> start_host(std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions options;
    options.argv = {kKorvanel.string(), "--service-host"};
    options.env = std::move(env);
    options.stdout_mode = OutputMode::Discard;
    options.stderr_mode = OutputMode::Discard;
    auto child = start_process(options);
    EXPECT_TRUE(child) << child.error();
    // A failed start is already reported by the EXPECT above; the caller gets nullptr and should
    // stop.
    if (!child) return nullptr;
    own((*child)->pid(), kKorvanel);
    return std::move(*child);
  }

  std::optional<Json> host_status() const {
    const fs::path path = runtime() / "service-host-status.json";
    // Absent and unparseable status files both read as no status.
    if (!fs::exists(path)) return std::nullopt;
    auto parsed = json::parse_json(file_text(path));
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }
};

TEST_F(ServiceHostTest, UnderTheServiceManagerItTellsReadyAndStopsOnSigterm) {
  NotifySocket notify(data() / "notify.sock");
  ASSERT_TRUE(notify.bound());
  auto host = start_host({{"NOTIFY_SOCKET", (data() / "notify.sock").string()}});
  ASSERT_TRUE(host);
  // READY=1 must be the first datagram on the socket, within 60 s.
  EXPECT_EQ(notify.next(std::chrono::seconds(60)), "READY=1");
  ASSERT_TRUE(wait_for([&] {
    auto s = host_status();
    return s && (*s)["mode"] == "service_host" && (*s)["running"] == true;
  }, std::chrono::seconds(60)));

  // A request of root (an admitted sender) is executed within a round.
  if (is_root()) {
    // Requests written by root are admitted senders, so this round runs only when the test is
    // root.
    enqueue("1-8-a", start_request());
    EXPECT_TRUE(wait_for([&] { return response("1-8-a").has_value(); }, std::chrono::seconds(60)));
  }

  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  // SIGTERM must produce STOPPING=1 on the socket, then a clean exit 0 with the status marked not
  // running.
  EXPECT_EQ(notify.next(std::chrono::seconds(60)), "STOPPING=1");
  const ProcessResult ended = host->wait();
  EXPECT_EQ(ended.exit_code, 0);
  auto status = host_status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
  const std::string log = file_text(log_file());
  EXPECT_NE(log.find("service-host running\r\n"), std::string::npos) << log;
  if (is_root()) {
    // Exactly one request processed, matching the single enqueue above.
    EXPECT_NE(log.find("service-host processed 1 privileged broker request(s)\r\n"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("service-host stopped\r\n"), std::string::npos) << log;
}

TEST_F(ServiceHostTest, FromATerminalItRunsTheConsoleFallback) {
  // NOTIFY_SOCKET is set to nullopt, so the host starts without the service manager's socket and
  // must take the console fallback.
  auto host = start_host({{"NOTIFY_SOCKET", std::nullopt}});
  ASSERT_TRUE(host);
  ASSERT_TRUE(wait_for([&] {
    auto s = host_status();
    return s && (*s)["mode"] == "service_host_console" && (*s)["running"] == true;
  }, std::chrono::seconds(60)));
  const std::string log = file_text(log_file());
  // The two log lines must appear together and in this order: the failed dispatcher start, then
  // the fallback.
  EXPECT_NE(log.find("service dispatcher start failed: not started by the service manager\r\n"
                     "service-host console fallback running\r\n"),
            std::string::npos)
      << log;
  // The fallback is not stopped through the socket, so the test kills and reaps it itself.
  host->kill();
  host->wait();
}

}  // namespace
}  // namespace korvanel::endpoint::test
