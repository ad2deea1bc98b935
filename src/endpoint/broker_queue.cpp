/*
 * Runs privileged requests through two executors, the broker's queue sweep and the one-shot
 * runner. The sweep first receipts claims left as .processing by a dead broker. It then lists the
 * .json entries and, for each one, locks it, renames it to .processing, checks the owner, parses
 * it and passes it to execute_request. The runner checks that its request sits in a root-owned
 * runtime folder, points PROGRAMDATA at that folder's root and matches the file owner against
 * PKEXEC_UID. Both write the receipted response to the request's responsePath and, for an executed
 * install, the promotion status.
 */
#include "endpoint/broker_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/broker_status.hpp"
#include "endpoint/console_session.hpp"
#include "endpoint/privileged_request.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/service_control.hpp"

namespace korvanel::endpoint {

namespace fs = std::filesystem;

namespace {

// receipt_interrupted_claims looks for exactly this suffix, so the claim rename and the sweep must
// use the same extension.
constexpr const char* kClaimedExtension = ".processing";

// The result of a request that was not run. Its ok false becomes the response's ok, because
// write_privileged_action_receipt copies a boolean ok from the result.
json::Json failure_result(std::string_view code, std::string_view message) {
  return json::Json{{"ok", false}, {"errorCode", std::string(code)}, {"message", std::string(message)}};
}

// A descriptor that holds an exclusive lock for as long as it is open.
class LockedFile {
 public:
  // O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a FIFO.
  // LOCK_NB makes a lock held by another process fail at once. Each of these failures leaves fd_
  // at -1, so locked() is false and the caller skips the entry.
  explicit LockedFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor releases the flock, so the lock lasts exactly as long as this object.
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  bool locked() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Whether `path` still names the file open on `fd`.
bool same_file(int fd, const fs::path& path) {
  // fstat describes the open descriptor and lstat the name without following a link. Equal device
  // and inode mean the name was not swapped for another file after the open.
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::string> read_descriptor(int fd) {
  std::string text;
  char buffer[8192];
  // Rewinds first, so the whole file is read whatever offset earlier use left on the descriptor.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(std::string(std::strerror(errno)));
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried. Any other error ends the read with the strerror
    // text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Root, or the account signed in at the console.
bool admitted_sender(uid_t owner) {
  // Root passes without a console lookup. Any other owner needs a console session with a known uid
  // equal to it, so with nobody at the console only root's files are admitted.
  if (owner == 0) return true;
  const auto console = active_console_session();
  return console && console->uid && *console->uid == owner;
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  // replace_extension swaps only the last extension: "a.json" becomes "a.processing", and
  // "a.processing" becomes "a.interrupted".
  out.replace_extension(std::string(extension));
  return out;
}

// Claims its broker left behind (the broker was killed mid-request): the
// lock is free. Each is receipted once, by whoever renames it away first,
// and never executed.
void receipt_interrupted_claims(const fs::path& queue) {
  std::error_code ec;
  std::vector<fs::path> claimed;
  // Names are collected before any rename, so the renames cannot disturb the iteration. An error
  // while listing just ends the list.
  for (fs::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kClaimedExtension) claimed.push_back(it->path());
  }
  for (const auto& path : claimed) {
    LockedFile file(path);
    // A claim whose lock cannot be taken still belongs to a live broker and is left alone.
    if (!file.locked() || !same_file(file.fd(), path)) continue;
    const fs::path swept = with_extension(path, ".interrupted");
    // When two sweepers race, only the one whose rename succeeds goes on to receipt the claim.
    if (::rename(path.c_str(), swept.c_str()) != 0) continue;
    struct stat st {};
    // Owner and type come from the open descriptor, so they describe the locked file. A claim from
    // an unadmitted owner, or one that cannot be read or parsed, gets no receipt. The swept name
    // is unlinked in every case.
    const bool admitted = ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && admitted_sender(st.st_uid);
    if (admitted) {
      auto text = read_descriptor(file.fd());
      // A read error becomes a failed parse, and both cases skip the receipt.
      auto parsed = text ? json::parse_json(*text) : Result<json::Json>(fail(text.error()));
      if (parsed) {
        const auto request = read_executor_request(*parsed);
        json::Json receipted = write_action_receipt(
            request.fields.action_key,
            failure_result("broker_interrupted",
                           "The privileged service broker stopped while executing this request; it was not run again."));
        write_executor_response(request.response_path, receipted);
      }
    }
    ::unlink(swept.c_str());
  }
}

// Only executed requests count in the broker's total and may write a promotion status.
struct Execution {
  json::Json receipted;
  bool executed = false;
};

// The checks and the action shared by both executors.
Execution execute_request(const ExecutorRequest& request, std::string_view failure_code) {
  // An expired request is receipted with executed false, so it is neither counted nor given a
  // promotion status.
  if (executor_request_expired(request)) {
    return {write_action_receipt(request.fields.action_key,
                                 failure_result("request_expired",
                                                "The privileged request expired before it was executed.")),
            false};
  }
  json::Json result;
  // A refused request and a failed action both count as executed: each is receipted with
  // failure_code and the reason.
  if (auto refused = refuse_executor_request(request)) {
    result = failure_result(failure_code, *refused);
  } else {
    auto done = execute_broker_service_action(request.fields.action_key, request.fields.inputs);
    result = done ? std::move(*done) : failure_result(failure_code, done.error());
  }
  return {write_action_receipt(request.fields.action_key, std::move(result)), true};
}

// One queue entry; whether it counts as executed.
bool process_queue_entry(const fs::path& entry) {
  // Lock before the rename: a claimed file is never seen unlocked while
  // its broker lives.
  LockedFile file(entry);
  if (!file.locked()) return false;
  const fs::path claimed = with_extension(entry, kClaimedExtension);
  // RENAME_NOREPLACE fails when the .processing name already exists, so an existing claim is not
  // replaced. Losing the race to another broker's rename also returns false here.
  if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, claimed.c_str(), RENAME_NOREPLACE) != 0) return false;
  // If the claimed name no longer names the locked file, the entry is left as it is.
  if (!same_file(file.fd(), claimed)) return false;
  struct stat st {};
  // A file that is not regular, or that comes from an unadmitted owner, is deleted with no receipt
  // and no response.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || !admitted_sender(st.st_uid)) {
    ::unlink(claimed.c_str());
    return false;
  }
  auto text = read_descriptor(file.fd());
  auto parsed = text ? json::parse_json(*text) : Result<json::Json>(fail(text.error()));
  // Content that is not a JSON object is also deleted without a response.
  if (!parsed || !parsed->is_object()) {
    ::unlink(claimed.c_str());
    return false;
  }
  const ExecutorRequest request = read_executor_request(*parsed);
  Execution execution = execute_request(request, "broker_execution_failed");
  // The promotion status records the claimed path as its request path, and the response path only
  // when the request gave one.
  if (execution.executed && request.fields.action_key == kActionInstallService) {
    (void)write_promotion_status("service_host_processed_request", executed_or_failed(execution.receipted),
                                 std::string("service_host_queue"), execution.receipted, claimed,
                                 request.response_path ? std::optional<fs::path>(*request.response_path)
                                                       : std::nullopt);
  }
  // The response is written before the claim is deleted. The lock is held through both steps, so
  // an existing .processing name with a free lock means the broker died.
  write_executor_response(request.response_path, execution.receipted);
  ::unlink(claimed.c_str());
  return execution.executed;
}

// The runner works in the runtime folder that holds its request
// (<root>/korvanel/runtime/privileged-runner-requests/<id>.json): the
// consent prompt hands it a clean environment.
Status adopt_request_runtime(const fs::path& request_path) {
  // Example: "/var/lib/korvanel/runtime/privileged-runner-requests/a.json" passes these checks
  // with runtime "/var/lib/korvanel/runtime", and PROGRAMDATA then becomes "/var/lib".
  const fs::path folder = request_path.parent_path();
  const fs::path runtime = folder.parent_path();
  if (!request_path.is_absolute() || folder.filename() != "privileged-runner-requests" ||
      runtime.filename() != "runtime" || runtime.parent_path().filename() != "korvanel") {
    return fail(fmt::format("Privileged runner request {} is not in a runtime folder", request_path.string()));
  }
  // Root builds only on a folder of its own: an account's private folder
  // would be set aside as foreign.
  struct stat st {};
  // lstat means a symbolic link named runtime fails the directory test.
  if (::lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return fail(fmt::format("Privileged runner request {} is not in the machine runtime folder", request_path.string()));
  }
  ::setenv("PROGRAMDATA", runtime.parent_path().parent_path().c_str(), 1);
  return {};
}

// The request's owner: root, or the account that consented.
bool admitted_runner_owner(uid_t owner) {
  if (owner == 0) return true;
  // pkexec sets PKEXEC_UID to the invoking user's uid. The whole string must be decimal: "1000"
  // matches owner 1000, while "1000x" or an empty value matches nothing.
  const char* uid = std::getenv("PKEXEC_UID");
  if (!uid || !*uid) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(uid, &end, 10);
  return end && *end == '\0' && value == owner;
}

Status run_request(const fs::path& request_path) {
  if (auto adopted = adopt_request_runtime(request_path); !adopted) return adopted;
  auto file = read_owned_file(request_path);
  if (!file) return fail(file.error());
  if (!admitted_runner_owner(file->owner)) {
    return fail(fmt::format("Privileged runner request {} belongs to another account", request_path.string()));
  }
  auto parsed = json::parse_json(file->text);
  if (!parsed) return fail(parsed.error());
  const ExecutorRequest request = read_executor_request(*parsed);
  // Without responsePath there is nowhere to answer, so the runner fails before executing
  // anything.
  if (!request.response_path) return fail("Privileged runner request did not contain responsePath");
  Execution execution = execute_request(request, "privileged_runner_failed");
  json::Json receipted = set_execution_path(std::move(execution.receipted), "uac_elevated_runner");
  if (execution.executed && request.fields.action_key == kActionInstallService) {
    (void)write_promotion_status("uac_runner_completed", executed_or_failed(receipted),
                                 std::string("uac_elevated_runner"), receipted, request_path,
                                 fs::path(*request.response_path));
  }
  // The request file is deleted only after its response is written. When writing the response
  // fails, the request file stays in place.
  if (!write_executor_response(request.response_path, receipted)) {
    return fail(fmt::format("Failed to write the response {}", *request.response_path));
  }
  ::unlink(request_path.c_str());
  return {};
}

}  // namespace

Result<std::size_t> process_broker_queue() {
  auto queue = privileged_broker_queue_dir();
  if (!queue) return fail(queue.error());
  // Interrupted claims are swept before the new listing.
  receipt_interrupted_claims(*queue);
  std::error_code ec;
  fs::directory_iterator it(*queue, ec);
  if (ec) return fail(fmt::format("Failed to read {}: {}", queue->string(), ec.message()));
  std::vector<fs::path> entries;
  // An error partway through the listing fails the whole round, and none of the already listed
  // entries are processed.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") entries.push_back(it->path());
  }
  if (ec) return fail(fmt::format("Failed to read {}: {}", queue->string(), ec.message()));
  std::size_t count = 0;
  for (const auto& entry : entries) {
    // A failure on one entry does not stop the round. Only executed entries are counted.
    if (process_queue_entry(entry)) ++count;
  }
  return count;
}

std::optional<int> run_privileged_action_runner(const std::vector<std::string>& args) {
  std::optional<fs::path> request_path;
  // The option is looked for only where another argument follows it, so an option given as the
  // last argument selects no runner. The first match wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (equals_ignoring_ascii_case(args[i], kPrivilegedRunnerArg)) {
      request_path = args[i + 1];
      break;
    }
  }
  if (!request_path) return std::nullopt;
  if (auto done = run_request(*request_path); !done) {
    append_endpoint_service_log(fmt::format("privileged-runner error: {}", done.error()));
  }
  // The exit code is 0 even when the request failed; the error goes only to the service log.
  return 0;
}

}  // namespace korvanel::endpoint
