/*
 * Each call builds one libcurl easy handle, attaches two fixed headers and the caller's checked
 * headers, sets protocol, TLS, proxy, time-out and size options, then collects the answer into a
 * Sink capped at kMaxCloudAnswerBytes. A transport failure gives an error, while any answer that
 * arrived gives its status and body. global_init runs before any handle is made, and
 * check_header_value guards every caller header.
 */
#include "cloud/cloud_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

namespace korvanel::cloud {
namespace {

// oversize records that collect refused data, so the send can report the size cap instead of
// libcurl's generic write error.
struct Sink {
  std::string body;
  bool oversize = false;
};

// libcurl's write callback, given size * count bytes per chunk. Returning fewer bytes than given
// makes libcurl stop. For example, with the body 10 bytes short of the cap, a 16-byte chunk sets
// oversize and returns 0.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxCloudAnswerBytes) {
    sink->oversize = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// call_once makes curl_global_init run exactly once even when several threads send their first
// request together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// A linear scan over the table: 429 gives "429 Too Many Requests", and an unlisted 299 gives "299
// <unknown status code>".
std::string http_status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

Status check_header_value(std::string_view value) {
  // Tab is the only byte below 0x20 allowed, and DEL is refused too. Bytes of 0x80 and above pass,
  // as does an empty value.
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("the value holds a control character");
  }
  return {};
}

Result<CloudResponse> cloud_http_send(const CloudEndpoints& endpoints, const CloudRequest& request) {
  // Checked before any libcurl state exists, so a refused scheme costs nothing.
  if (!cloud_scheme_allowed(endpoints, request.url)) return fail("only https is allowed");
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("could not create an HTTP client");
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  Sink sink;

  std::unique_ptr<curl_slist, SlistFree> headers;
  // libcurl adds "Expect: 100-continue" to POST bodies and its own Accept;
  // the cloud wants neither.
  for (const char* fixed : {"Expect:", "Accept: application/json"}) {
    headers.reset(curl_slist_append(headers.release(), fixed));
  }
  for (const auto& header : request.headers) {
    if (!check_header_value(header.value)) return fail("invalid header " + header.name);
    const std::string line = header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory");
    // Appending to a non-empty list returns the same head, so the old pointer is released first.
    // Otherwise reset would free the list it is about to keep.
    headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Plain http is accepted only when the endpoints allow it, and redirects are never followed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, endpoints.allow_plain ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 requires the certificate's name to match the host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (endpoints.extra_ca_file) {
    // CAINFO replaces the bundle; the system folder keeps the usual roots.
    curl_easy_setopt(h, CURLOPT_CAINFO, endpoints.extra_ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  // Keeps libcurl from using signals for time-outs, which it needs when called from several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A user's proxy serves the real cloud; a local double is reached directly.
  if (endpoints.allow_plain) curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  // Stops early when the server announces a larger size; collect catches bodies sent without a
  // length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxCloudAnswerBytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (request.method == "HEAD") {
    // HEAD answers carry no body, so libcurl must not wait for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  // Checked before the code, because collect's refusal surfaces as a write error.
  if (sink.oversize || code == CURLE_FILESIZE_EXCEEDED) return fail("the answer is larger than 4 MiB");
  // The error buffer, when filled, is more specific than the generic text for the code.
  if (code != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  CloudResponse response;
  // Any status, including 4xx or 5xx, is returned as success for the caller to judge.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace korvanel::cloud
