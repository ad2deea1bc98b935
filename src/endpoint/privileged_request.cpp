/*
 * Builds, checks and exchanges the request and response files of one privileged action. A caller
 * takes an id from new_privileged_request_id and writes build_broker_request's object. An executor
 * parses it with read_executor_request, drops it when executor_request_expired or
 * refuse_executor_request says so, and answers through write_executor_response. Every file it
 * writes goes through publish_new_file, and every file it takes from another account goes through
 * read_owned_file. The timings sit in one process-wide slot behind a mutex, read by
 * privileged_timings and replaced for a scope by ScopedPrivilegedTimings.
 */
#include "endpoint/privileged_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "endpoint/action_definition.hpp"
#include "endpoint/runtime.hpp"

namespace korvanel::endpoint {

namespace fs = std::filesystem;

namespace {

// Function-local statics are built on first use, so the lock and slot exist before any static
// initializer elsewhere can call into them.
std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}

PrivilegedTimings& timings_slot() {
  static PrivilegedTimings t;
  return t;
}

std::string errno_text(int error) { return std::strerror(error); }

std::optional<std::string> string_member(const json::Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

json::Json optional_bool(const std::optional<bool>& value) { return value ? json::Json(*value) : json::Json(nullptr); }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

PrivilegedTimings privileged_timings() {
  std::lock_guard lock(timings_mutex());
  return timings_slot();
}

ScopedPrivilegedTimings::ScopedPrivilegedTimings(PrivilegedTimings timings) {
  std::lock_guard lock(timings_mutex());
  // Saving the slot and replacing it under one lock lets nested scopes restore in reverse order:
  // the inner destructor puts back the outer scope's timings.
  previous_ = timings_slot();
  timings_slot() = timings;
}

ScopedPrivilegedTimings::~ScopedPrivilegedTimings() {
  std::lock_guard lock(timings_mutex());
  timings_slot() = previous_;
}

std::string new_privileged_request_id(std::string_view action_key) {
  // The clock's millisecond, moved past the last one this process used: the
  // id stays in its usual form and two requests of one millisecond differ.
  static std::atomic<std::uint64_t> last{0};
  // Worked case: last holds 1000 and two calls both read a clock of 1000. The first stores 1000
  // only if last was below it, otherwise previous + 1. The second sees previous 1000 and takes
  // 1001. A failed compare_exchange_weak reloads previous, and the loop tries again with that
  // value.
  std::uint64_t stamp = now_ms();
  std::uint64_t previous = last.load();
  for (;;) {
    const std::uint64_t next = stamp > previous ? stamp : previous + 1;
    if (last.compare_exchange_weak(previous, next)) {
      stamp = next;
      break;
    }
  }
  std::string key;
  key.reserve(action_key.size());
  // Only ASCII letters and digits survive, so "svc.install" becomes "svc_install". No separator or
  // path character can reach the id, which is also used in file names.
  for (char c : action_key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    key += alnum ? c : '_';
  }
  return fmt::format("{}-{}-{}", stamp, static_cast<long>(::getpid()), key);
}

json::Json build_broker_request(std::string_view request_id, const PrivilegedActionFields& fields,
                                const fs::path& response_path) {
  json::Json request = json::Json::object();
  request["requestId"] = std::string(request_id);
  request["requestedAt"] = now_ms();
  request["requestedByPid"] = static_cast<std::uint64_t>(::getpid());
  request["requestedByRole"] = current_runtime_role();
  request["actionKey"] = fields.action_key;
  request["trustClass"] = "privileged";
  request["actionDefinition"] = endpoint_action_definition(fields.action_key);
  // An absent input becomes JSON null rather than a missing key, so every request carries the same
  // set of members.
  request["serviceName"] = optional_text(fields.inputs.service_name);
  request["displayName"] = optional_text(fields.inputs.display_name);
  request["description"] = optional_text(fields.inputs.description);
  request["startAfterInstall"] = optional_bool(fields.inputs.start_after_install);
  request["executablePath"] = optional_text(fields.inputs.executable_path);
  request["force"] = optional_bool(fields.force);
  request["responsePath"] = response_path.string();
  return request;
}

json::Json set_execution_path(json::Json value, std::string_view path) {
  if (value.is_object()) value["executionPath"] = std::string(path);
  return value;
}

std::string executed_or_failed(const json::Json& receipted) {
  if (!receipted.is_object()) return "failed";
  const auto it = receipted.find("result");
  // A missing or non-object `result`, or a missing `ok`, counts as "failed".
  const bool ok = it != receipted.end() && it->is_object() && it->value("ok", json::Json(false)) == json::Json(true);
  return ok ? "executed" : "failed";
}

Status publish_new_file(const fs::path& path, std::string_view content) {
  static std::atomic<std::uint64_t> counter{0};
  // The temporary name is hidden, made of the target name, the pid and a per-process counter, so
  // concurrent writers in this process or others never pick the same name.
  const fs::path temp = path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(),
                                                          static_cast<long>(::getpid()), counter.fetch_add(1));
  // O_EXCL together with O_NOFOLLOW means a file or link already lying at the temporary name makes
  // the open fail, rather than being written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("Failed to create {}: {}", temp.string(), errno_text(errno)));
  // The mode is exact whatever the umask: the other side must read it.
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal before writing anything is retried. Any other error, or a
    // zero-byte write, abandons the file and removes the temporary.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(fmt::format("Failed to write {}: {}", temp.string(), errno_text(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // RENAME_NOREPLACE fails with EEXIST when `path` is already there, so an existing response is
  // never overwritten and readers only ever see the whole content.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(error)));
  }
  return {};
}

Result<OwnedFile> read_owned_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name. The fstat below then
  // rejects anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  OwnedFile file;
  // The owner comes from the same descriptor the text is read from, so a file swapped after the
  // open cannot pair one file's owner with another's content.
  file.owner = st.st_uid;
  char buffer[8192];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read {}: {}", path.string(), errno_text(error)));
    }
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return file;
}

bool is_plain_entry_of(const fs::path& path, const fs::path& dir) {
  if (!path.is_absolute()) return false;
  const std::string name = path.filename().string();
  // A trailing slash leaves an empty filename, so "/r/a/" is refused.
  if (name.empty() || name == "." || name == "..") return false;
  // Example with dir "/r": "/r/a.json" passes. "/r/x/../a.json" fails because its normal form
  // differs from the path as written. "/r/sub/a.json" fails because its parent is not "/r".
  return path.parent_path().lexically_normal() == dir.lexically_normal() &&
         path.lexically_normal() == path;
}

ExecutorRequest read_executor_request(const json::Json& request) {
  ExecutorRequest out;
  // A non-object request yields an empty action key and no times, and an absent time makes the
  // request count as expired.
  if (!request.is_object()) return out;
  out.fields.action_key = string_member(request, "actionKey").value_or("");
  out.fields.inputs.service_name = string_member(request, "serviceName");
  out.fields.inputs.display_name = string_member(request, "displayName");
  out.fields.inputs.description = string_member(request, "description");
  out.fields.inputs.executable_path = string_member(request, "executablePath");
  if (auto it = request.find("startAfterInstall"); it != request.end() && it->is_boolean()) {
    out.fields.inputs.start_after_install = it->get<bool>();
  }
  out.response_path = string_member(request, "responsePath");
  // Only an unsigned integer counts as a time. A negative or fractional value leaves it unset.
  if (auto it = request.find("requestedAt"); it != request.end() && it->is_number_unsigned()) {
    out.requested_at = it->get<std::uint64_t>();
  }
  return out;
}

bool executor_request_expired(const ExecutorRequest& request) {
  if (!request.requested_at) return true;
  const auto wait = static_cast<std::uint64_t>(privileged_timings().response_wait.count());
  const std::uint64_t now = now_ms();
  const std::uint64_t at = *request.requested_at;
  // Both directions are measured, so a stamp from the future counts too. With the 15000 ms
  // default, a request stamped 16000 ms ago, or 16000 ms ahead, is expired, while one from 14000
  // ms ago is not.
  return at > now ? at - now > wait : now - at > wait;
}

std::optional<std::string> refuse_executor_request(const ExecutorRequest& request) {
  const auto& path = request.fields.inputs.executable_path;
  // No binary named, or only whitespace, means the action uses its default, so nothing is refused.
  if (!path || trimmed(*path).empty()) return std::nullopt;
  // The service runs as root: whatever binary a request names, root copies
  // and registers it. Only the install path's own binary is acceptable.
  if (fs::path(trimmed(*path)).lexically_normal() == service_host_install_path().lexically_normal()) {
    return std::nullopt;
  }
  return fmt::format("Privileged requests may not name a service binary other than '{}'",
                     service_host_install_path().string());
}

bool write_executor_response(const std::optional<std::string>& response_path, const json::Json& receipted) {
  if (!response_path) return false;
  auto receipts = privileged_broker_receipts_dir();
  // No receipts folder means no response, since the response's place is judged against it.
  if (!receipts) return false;
  const fs::path path(*response_path);
  // The path the requester wrote is used only when it is a plain entry of the receipts folder, so
  // a request cannot steer the write elsewhere.
  if (!is_plain_entry_of(path, *receipts)) return false;
  return publish_new_file(path, json::dump_pretty(receipted)).has_value();
}

}  // namespace korvanel::endpoint
