#include "qv_engine/signin/api.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/cfree.hpp"
#include "base/clock.hpp"
#include "base/commit_gate.hpp"
#include "base/file.hpp"
#include "base/seams.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/net/policy.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_engine::signin {

E2eClientCell E2E_CLIENT;

bool E2eClientCell::set(std::string tag) {
  bool did = false;
  std::call_once(once_, [&] {
    tag_ = std::move(tag);
    ready_.store(true, std::memory_order_release);
    did = true;
  });
  return did;
}

std::optional<std::string_view> E2eClientCell::get() const {
  if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
  return std::string_view(tag_);
}

std::string ApiError::display() const {
  switch (kind) {
    case Kind::kSignedOut: return "signed_out";
    case Kind::kRemoved: return "removed";
    case Kind::kEnded: return "ended";
    case Kind::kNetwork: return "network: " + text;
    case Kind::kStatus: return std::string(policy::SERVICE_DOMAIN) + " answered " + std::to_string(status);
    case Kind::kUnexpected: return "unexpected answer: " + text;
  }
  return "unexpected answer: " + text;
}

namespace {

constexpr char kUserAgent[] = "QuorvelSessionApp/0.1";
constexpr size_t kMaxAnswerBytes = 262'144;
constexpr size_t kChunkBytes = 262'144;
constexpr uint64_t kProgressWindowBytes = 8'388'608;
// JSON nested deeper than this is not read: copying or printing it recurses once per
// level, and no answer of the service comes near it.

using qv_base::CFree;
using CurlShare = std::unique_ptr<CURLSH, CFree<curl_share_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CFree<curl_slist_free_all>>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos &&
         path.find("//") == std::string_view::npos;
}

// Adds the test CA beside the system store; only builds with test seams ever have one.
CURLcode add_anchor(CURL*, void* ssl_ctx, void* pem_path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  FILE* f = std::fopen(static_cast<const std::string*>(pem_path)->c_str(), "r");
  if (!f) return CURLE_SSL_CACERT_BADFILE;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  std::fclose(f);
  ERR_clear_error();  // a duplicate or the end of the file leaves errors behind
  return CURLE_OK;
}

}  // namespace

// Hands a handle back to its agent's idle list when a call is done with it.
struct ReturnToPool {
  const Api::Impl* impl = nullptr;
  bool large = false;
  void operator()(CURL* c) const;
};
using PooledEasy = std::unique_ptr<CURL, ReturnToPool>;

// The two HTTP agents differ only in their time limits. A call borrows an easy handle
// for its own use; handed back, the handle keeps its live connections and loaded trust
// store for the next call, so calls in a row reuse one TLS connection. The share handle
// keeps name lookups and TLS sessions across handles.
struct Api::Impl {
  static constexpr size_t kMaxIdle = 4;  // per agent

  ~Impl() {
    for (auto& list : idle)
      for (CURL* c : list) curl_easy_cleanup(c);
  }

  std::string host;  // of the base URL, for the test-seam route
  uint16_t port = 443;
  std::optional<std::string> anchor;  // extra trust anchor (test seams only)
  // The locks outlive the share, whose clean-up still takes them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // guard the share's data kinds
  CurlShare share;
  mutable std::mutex idle_mutex;
  mutable std::array<std::vector<CURL*>, 2> idle;  // owned; [large]; guarded by idle_mutex

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }

  static constexpr int64_t kNoClose = std::numeric_limits<int64_t>::max();
  // When every call ends at the latest (SystemClock microseconds); kNoClose until close_by.
  std::atomic<int64_t> close_at_us{kNoClose};

  static int64_t now_us() { return qv_base::SystemClock::instance().now_us(); }

  // Called by the transfer at least once a second, also while it waits for the service:
  // past the close time the call is stopped, and so is a call whose timed command was
  // given up on (its commit gate expired: what it changed now would come unannounced).
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const int64_t at = static_cast<const Impl*>(self)->close_at_us.load(std::memory_order_acquire);
    return (at != kNoClose && now_us() >= at) || qv_base::commit_expired() ? 1 : 0;
  }

  // A handle for one GET or POST of url, with every fixed setting of the agent.
  PooledEasy easy(const std::string& url, bool large, char* errbuf) const {
    CURL* raw = nullptr;
    {
      std::lock_guard lock(idle_mutex);
      if (!idle[large].empty()) {
        raw = idle[large].back();
        idle[large].pop_back();
      }
    }
    if (!raw) raw = curl_easy_init();
    PooledEasy h(raw, ReturnToPool{this, large});
    if (!h) return h;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SHARE, share.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Impl*>(this));
    long whole_ms = 15'000L;
    if (large) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
      // Nothing received or sent for 60 s ends the call: covers the wait for the answer
      // head and each single read and write.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
      whole_ms = 0;  // none
    }
    // A call made after close_by gets only what is left until the close.
    if (const int64_t at = close_at_us.load(std::memory_order_acquire); at != kNoClose) {
      const long left_ms = long(std::clamp<int64_t>((at - now_us()) / 1000, 1, 15'000));
      whole_ms = whole_ms ? std::min(whole_ms, left_ms) : left_ms;
    }
    if (whole_ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole_ms);
    if (anchor) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_anchor);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&*anchor));
    }
    return h;
  }

  // The test-seam route of the base host, as a CONNECT_TO entry list.
  CurlList connect_to() const {
    const auto route = qv_base::seams::route_for(host, port);
    if (!route) return nullptr;
    const std::string entry =
        host + ":" + std::to_string(port) + ":" + route->ip + ":" + std::to_string(route->port);
    return CurlList(curl_slist_append(nullptr, entry.c_str()));
  }
};

void ReturnToPool::operator()(CURL* c) const {
  // Drops every option that points into the finished call (error buffer, header lists,
  // body); live connections and the loaded trust store stay with the handle.
  curl_easy_reset(c);
  {
    std::lock_guard lock(impl->idle_mutex);
    if (impl->idle[large].size() < Api::Impl::kMaxIdle) {
      impl->idle[large].push_back(c);
      return;
    }
  }
  curl_easy_cleanup(c);
}

namespace {

std::string curl_text(CURLcode code, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// Collects an answer body of at most `limit` bytes; a longer one stops the transfer.
// With `need_200`, any other status stops it before the body is read.
struct BodySink {
  CURL* curl = nullptr;
  size_t limit = 0;
  bool need_200 = false;
  std::string data;
  bool too_big = false;
  bool wrong_status = false;

  static size_t on_data(char* p, size_t, size_t n, void* self_v) {
    auto* self = static_cast<BodySink*>(self_v);
    if (self->need_200) {
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        self->wrong_status = true;
        return 0;
      }
    }
    if (n > self->limit - self->data.size()) {
      self->too_big = true;
      return 0;
    }
    self->data.append(p, n);
    return n;
  }
};

struct Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
};

Transfer run(CURL* c) {
  Transfer t;
  // A command given up on sends nothing more.
  if (qv_base::commit_expired()) {
    t.code = CURLE_ABORTED_BY_CALLBACK;
    return t;
  }
  t.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  return t;
}

uint16_t status16(long status) { return uint16_t(std::clamp<long>(status, 0, 65535)); }

}  // namespace

Api::Api(std::string base, std::unique_ptr<Impl> impl) : base_(std::move(base)), impl_(std::move(impl)) {}
Api::~Api() = default;

void Api::close_by(std::chrono::milliseconds grace) const {
  const int64_t at = Impl::now_us() + std::max<int64_t>(grace.count(), 0) * 1000;
  int64_t was = impl_->close_at_us.load(std::memory_order_acquire);
  while (at < was && !impl_->close_at_us.compare_exchange_weak(was, at, std::memory_order_acq_rel)) {
  }
}

std::expected<std::shared_ptr<Api>, std::string> Api::with_base(std::string_view base) {
  auto checked = policy::check_url(base, "https", "http");
  if (!checked) return std::unexpected(checked.error());
  global_init();

  auto impl = std::make_unique<Impl>();
  impl->host = checked->host;
  impl->port = checked->port;
  impl->anchor = qv_base::seams::extra_trust_anchor();
  impl->share.reset(curl_share_init());
  if (!impl->share) return std::unexpected(std::string("no HTTP client"));
  curl_share_setopt(impl->share.get(), CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share.get(), CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return std::shared_ptr<Api>(new Api(std::move(trimmed), std::move(impl)));
}

std::expected<Answer, ApiError> Api::request(std::string_view method, std::string_view path, const Json* body,
                                             std::optional<std::string_view> token) const {
  // The path is appended to the base as it is; one that does not start with "/" could
  // change the host the request goes to.
  const std::string url = base_ + std::string(path);
  if (path.empty() || path.front() != '/' || !policy::check_url(url, "https", "http"))
    return std::unexpected(ApiError::unexpected("path"));
  if (token && !valid_token(*token)) return std::unexpected(ApiError::unexpected("token"));

  const bool no_body = method == "GET" || method == "DELETE";
  char errbuf[CURL_ERROR_SIZE] = {};
  PooledEasy h = impl_->easy(url, false, errbuf);
  if (!h) return std::unexpected(ApiError::network("no HTTP client"));
  CURL* c = h.get();

  curl_slist* raw = nullptr;
  if (!no_body) raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Cache-Control: no-store");
  const std::string auth = token ? "Authorization: Bearer " + std::string(*token) : "";
  if (token) raw = curl_slist_append(raw, auth.c_str());
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  CurlList headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CurlList connect_to = impl_->connect_to();
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

  std::string payload;
  if (no_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (method == "DELETE") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // The one writer never throws: invalid UTF-8 in a text is sent as U+FFFD.
    payload = body ? qv_json::dump(*body) : "{}";
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    if (method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  }

  BodySink sink{.curl = c, .limit = kMaxAnswerBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &BodySink::on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const Transfer t = run(c);
  // A success whose body does not read is a failure, never an empty record: callers take
  // a null answer of a 2xx as "nothing there". An error status is judged by the status.
  const bool success = t.status >= 200 && t.status < 300;
  if (sink.too_big) {
    if (success) return std::unexpected(ApiError::unexpected("the answer is larger than 262144 bytes"));
    return Answer{status16(t.status), nullptr};
  }
  if (t.code != CURLE_OK) return std::unexpected(ApiError::network(curl_text(t.code, errbuf)));

  Json answer;  // null unless the body is JSON
  if (!qv_json::parse_lenient(sink.data, answer, qv_json::kMaxServiceDepth)) {
    // One broken text (a stray byte, half a surrogate pair) must not make a whole list
    // unreadable: it reads as U+FFFD, and the reader of its record judges it.
    const std::string mended = qv_json::mend_strings(sink.data);
    if (mended == sink.data || !qv_json::parse_lenient(mended, answer, qv_json::kMaxServiceDepth)) {
      answer = nullptr;
      const bool blank = sink.data.find_first_not_of(" \t\r\n") == std::string::npos;
      if (success && !blank) return std::unexpected(ApiError::unexpected("the answer could not be read"));
    }
  }
  return Answer{status16(t.status), std::move(answer)};
}

std::expected<Json, ApiError> Api::get_json(std::optional<std::string_view> token, std::string_view path) const {
  auto [status, answer] = QV_TRY(request("GET", path, nullptr, token));
  QV_TRY_VOID(check_status(status, answer));
  return std::move(answer);
}

std::expected<Json, ApiError> Api::post_json(std::optional<std::string_view> token, std::string_view path,
                                             const Json* body) const {
  auto [status, answer] = QV_TRY(request("POST", path, body, token));
  QV_TRY_VOID(check_status(status, answer));
  return std::move(answer);
}

namespace {

std::expected<std::vector<uint8_t>, ApiError> fetch_bytes(const Api& api, const Api::Impl& impl,
                                                          std::string_view path, size_t limit, bool large) {
  if (!valid_path(path)) return std::unexpected(ApiError::unexpected("path"));
  char errbuf[CURL_ERROR_SIZE] = {};
  PooledEasy h = impl.easy(api.base() + std::string(path), large, errbuf);
  if (!h) return std::unexpected(ApiError::network("no HTTP client"));
  CURL* c = h.get();
  CurlList connect_to = impl.connect_to();
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  BodySink sink{.curl = c, .limit = limit, .need_200 = true};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &BodySink::on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const Transfer t = run(c);
  if (sink.wrong_status || (t.code == CURLE_OK && t.status != 200))
    return std::unexpected(ApiError::http_status(status16(t.status)));
  if (sink.too_big)
    return std::unexpected(ApiError::network("body larger than " + std::to_string(limit) + " bytes"));
  if (t.code != CURLE_OK) return std::unexpected(ApiError::network(curl_text(t.code, errbuf)));
  return std::vector<uint8_t>(sink.data.begin(), sink.data.end());
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes the body of a download into the file in chunks of 256 KiB, reporting progress
// and looking at the cancel flag after each chunk.
struct FileSink {
  CURL* curl = nullptr;
  const std::string* dest = nullptr;
  uint64_t limit = 0;
  const std::atomic<bool>* cancel = nullptr;
  const ProgressSink* progress = nullptr;

  int fd = -1;
  bool opened = false;
  bool wrong_status = false;
  std::optional<ApiError> error;  // why the transfer was stopped
  uint64_t received = 0;
  uint64_t written = 0;
  std::vector<uint8_t> chunk;

  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }

  // Creates the file once the status is known to be 200.
  bool open() {
    if (opened) return true;
    fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = ApiError::network(errno_text(errno));
      return false;
    }
    opened = true;
    chunk.reserve(kChunkBytes);
    if (cancel->load()) {
      error = ApiError::unexpected("cancelled");
      return false;
    }
    return true;
  }

  bool flush_chunk() {
    if (const auto w = qv_base::write_all(fd, chunk); !w) {
      error = ApiError::network(w.error().message());
      return false;
    }
    written += chunk.size();
    chunk.clear();
    if (cancel->load()) {
      error = ApiError::unexpected("cancelled");
      return false;
    }
    return true;
  }

  static size_t on_data(char* p, size_t, size_t n, void* self_v) {
    auto* self = static_cast<FileSink*>(self_v);
    if (!self->opened) {
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        self->wrong_status = true;
        return 0;
      }
      if (!self->open()) return 0;
    }
    if (n > self->limit - self->received) {
      self->error = ApiError::network("body larger than " + std::to_string(self->limit) + " bytes");
      return 0;
    }
    self->received += n;
    size_t used = 0;
    while (used < n) {
      const size_t take = std::min(n - used, kChunkBytes - self->chunk.size());
      self->chunk.insert(self->chunk.end(), p + used, p + used + take);
      used += take;
      if (self->chunk.size() == kChunkBytes && !self->flush_chunk()) return 0;
    }
    self->report(n);
    return n;
  }

  // Progress follows the bytes as they arrive, piece by piece, not the whole chunks the
  // file is written in: a count taken only at chunk ends is never inside the first 256
  // KiB of a window, and a file under 8 MiB would show nothing until it was done.
  void report(size_t piece_bytes) {
    if (progress->done) progress->done->store(progress->offset + received);
    const uint64_t before = received - piece_bytes;
    // A piece that crosses into a window counts as arriving at its start.
    const bool window = received % kProgressWindowBytes < kChunkBytes ||
                        received / kProgressWindowBytes != before / kProgressWindowBytes;
    if (window && progress->emit) {
      progress->emit(
          Json{{"mb", (progress->offset + received) / 1'000'000}, {"total_mb", progress->total / 1'000'000}});
    }
  }
};

}  // namespace

std::expected<std::vector<uint8_t>, ApiError> Api::get_bytes(std::string_view path, size_t limit_bytes) const {
  return fetch_bytes(*this, *impl_, path, limit_bytes, false);
}

std::expected<std::vector<uint8_t>, ApiError> Api::get_large_bytes(std::string_view path,
                                                                   size_t limit_bytes) const {
  return fetch_bytes(*this, *impl_, path, limit_bytes, true);
}

std::expected<uint64_t, ApiError> Api::download_to_file(std::string_view path, const std::string& dest,
                                                        uint64_t limit_bytes, const std::atomic<bool>& cancel,
                                                        const ProgressSink& sink) const {
  if (!valid_path(path)) return std::unexpected(ApiError::unexpected("path"));
  char errbuf[CURL_ERROR_SIZE] = {};
  PooledEasy h = impl_->easy(base_ + std::string(path), true, errbuf);
  if (!h) return std::unexpected(ApiError::network("no HTTP client"));
  CURL* c = h.get();
  CurlList connect_to = impl_->connect_to();
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  FileSink file{.curl = c, .dest = &dest, .limit = limit_bytes, .cancel = &cancel, .progress = &sink};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FileSink::on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &file);
  const Transfer t = run(c);
  if (file.wrong_status || (t.code == CURLE_OK && t.status != 200))
    return std::unexpected(ApiError::http_status(status16(t.status)));
  if (file.error) return std::unexpected(*file.error);
  if (t.code != CURLE_OK) return std::unexpected(ApiError::network(curl_text(t.code, errbuf)));
  if (!file.open()) return std::unexpected(*file.error);  // an empty body
  if (!file.chunk.empty() && !file.flush_chunk()) return std::unexpected(*file.error);
  if (::fsync(file.fd) != 0) return std::unexpected(ApiError::network(errno_text(errno)));
  return file.written;
}

namespace {

// A body that must leave nothing behind in the transfer's buffers (a report's evidence
// clip: other people's sound and picture). Curl reads it through on_read into its upload
// buffer, one piece at a time, each piece overwriting the last; once the whole body has
// been sent, what the buffer still holds is zeroed, before curl frees it at the end of
// the transfer. Nothing else copies it: the request is plain HTTP/1.1 (a stream layer
// would keep frames of its own) and TLS encrypts in its own record buffer.
struct SecretBody {
  CURL* curl = nullptr;
  std::span<const uint8_t> body;
  const void* progress_data = nullptr;  // the agent's own progress check
  size_t given = 0;
  char* buffer = nullptr;  // curl's upload buffer, as on_read was last handed it
  size_t filled = 0;       // the most of it any piece filled

  static size_t on_read(char* into, size_t size, size_t n, void* self_v) {
    auto* self = static_cast<SecretBody*>(self_v);
    const size_t take = std::min(size * n, self->body.size() - self->given);
    if (take == 0) return 0;
    std::memcpy(into, self->body.data() + self->given, take);
    self->given += take;
    if (into != self->buffer) self->filled = 0;  // a new buffer: the old one is curl's to drop
    self->buffer = into;
    self->filled = std::max(self->filled, take);
    return take;
  }
  // Zeroes the upload buffer once every byte of the body has gone out.
  void wipe_if_sent() {
    if (!buffer || given < body.size()) return;
    curl_off_t sent = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK || sent < curl_off_t(body.size()))
      return;
    OPENSSL_cleanse(buffer, filled);
    buffer = nullptr;
  }
  static int on_progress(void* self_v, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
                         curl_off_t ul_now) {
    auto* self = static_cast<SecretBody*>(self_v);
    self->wipe_if_sent();
    return Api::Impl::on_progress(const_cast<void*>(self->progress_data), dl_total, dl_now, ul_total, ul_now);
  }
};

struct RawSink {
  CURL* curl = nullptr;
  const RawCall* call = nullptr;
  SecretBody* secret = nullptr;  // set for a secret body

  static size_t on_data(char* p, size_t, size_t n, void* self_v) {
    auto* self = static_cast<RawSink*>(self_v);
    if (self->secret) self->secret->wipe_if_sent();
    if (!self->call->on_body) return n;
    long status = 0;
    curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool go = self->call->on_body(status16(status), std::span(reinterpret_cast<const uint8_t*>(p), n));
    return go ? n : 0;
  }
  static size_t on_head(char* p, size_t, size_t n, void* self_v) {
    auto* self = static_cast<RawSink*>(self_v);
    if (self->secret) self->secret->wipe_if_sent();
    std::string_view line(p, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (self->call->on_header) self->call->on_header(line);
    return n;
  }
};

}  // namespace

std::expected<RawOutcome, ApiError> Api::raw(const RawCall& call) const {
  if (!valid_path(call.path) || !policy::check_url(base_ + std::string(call.path), "https", "http"))
    return std::unexpected(ApiError::unexpected("path"));
  char errbuf[CURL_ERROR_SIZE] = {};
  PooledEasy h = impl_->easy(base_ + std::string(call.path), call.large, errbuf);
  if (!h) return std::unexpected(ApiError::network("no HTTP client"));
  CURL* c = h.get();
  curl_slist* raw_list = nullptr;
  for (const std::string& line : call.headers) raw_list = curl_slist_append(raw_list, line.c_str());
  raw_list = curl_slist_append(raw_list, "Expect:");  // no 100-continue round trip
  CurlList headers(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CurlList connect_to = impl_->connect_to();
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  if (call.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(call.timeout_ms));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kChunkBytes));

  SecretBody secret;
  if (call.method == "GET" || call.method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (call.method == "DELETE") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (call.secret_body && call.method == "PUT") {
    secret.curl = c;
    secret.body = call.body;
    secret.progress_data = impl_.get();
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(call.body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &SecretBody::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &secret);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &SecretBody::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &secret);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body.size()));
    // Never a null body pointer: curl would read the body from standard input.
    static constexpr char kEmpty[] = "";
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     call.body.empty() ? kEmpty : reinterpret_cast<const char*>(call.body.data()));
    if (call.method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  }
  RawSink sink{.curl = c, .call = &call, .secret = secret.curl ? &secret : nullptr};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &RawSink::on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &RawSink::on_head);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  const Transfer t = run(c);
  RawOutcome out;
  out.status = status16(t.status);
  if (t.code != CURLE_OK) out.error = curl_text(t.code, errbuf);
  return out;
}

// ---- answers ----

std::expected<void, ApiError> check_status(uint16_t status, const Json& answer) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401) return std::unexpected(ApiError::signed_out());
  std::string code;
  if (answer.is_object()) {
    const auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) code = it->get<std::string>();
  }
  // The code says what happened even when the service's own message gives the words.
  const ApiError::Why why = code == "ended" ? ApiError::Why::kEnded
                            : code == "no_invite" || code == "no_request" || code == "gone"
                                ? ApiError::Why::kGone
                                : ApiError::Why::kOther;
  if (auto msg = site_message(answer)) return std::unexpected(ApiError::unexpected(*msg).because(why));
  if (auto words = code_words(status, code)) return std::unexpected(ApiError::unexpected(*words).because(why));
  return std::unexpected(ApiError::http_status(status).because(why));
}

std::optional<std::string> code_words(uint16_t status, std::string_view code) {
  static constexpr char kSlowDown[] = "Too many tries in a short time - wait a minute and try again.";
  struct Words {
    std::string_view code, text;
  };
  static constexpr Words kWords[] = {
      {"full", "The session is full (10 people)."},
      {"self", "That is you."},
      {"ended", "This session has ended."},
      {"slow_down", kSlowDown},
      {"not_owner", "Only the owner can make someone a co-host."},
      {"no_invite", "That invite is no longer there."},
      {"already_in", "They are already in this session."},
      {"no_request", "That request is no longer there."},
      {"not_manager", "Only the owner and co-hosts can invite people."},
      {"unavailable", "You can't send a request to this member."},
      {"you_blocked", "You blocked this member - unblock them first."},
      {"not_blocked", "This member is not blocked."},
      {"invalid_title", "Give the session a name of up to 80 characters."},
      {"not_a_contact", "You are not contacts any more."},
      {"no_such_member", "Nobody on Quorvel has that handle."},
      {"invite_blocked", "Their settings don't let you invite them - send a contact request or share the link."},
      {"already_invited", "They already have an invite to this session."},
      {"invalid_duration", "The length must be between 15 minutes and 12 hours."},
      {"already_contacts", "You are already contacts."},
      {"too_many_waiting", "Too many of your requests are still unanswered."},
      {"invalid_starts_at", "Pick a start time from now up to 90 days ahead."},
      {"already_requested", "Your request is already waiting for them."},
      {"recently_declined", "They declined a request recently - you can ask again 30 days later."},
  };
  for (const Words& w : kWords)
    if (w.code == code) return std::string(w.text);
  if (code == "not_found") {
    if (status == 429) return std::string(kSlowDown);
    if (status == 404) return std::string("Sessions in the app are not switched on for your account yet.");
    return std::nullopt;
  }
  if (status == 429) return std::string(kSlowDown);
  return std::nullopt;
}

std::optional<std::string> site_message(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Json* text = nullptr;
  for (const char* key : {"message", "detail"}) {
    const auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) {
      text = &*it;
      break;
    }
  }
  if (!text) return std::nullopt;
  std::string cleaned = clean_text(text->get_ref<const std::string&>(), 200);
  size_t pos = 0;
  while (pos < cleaned.size()) {
    if (!is_unicode_space(qv_base::next_char(cleaned, pos))) return cleaned;
  }
  return std::nullopt;
}

std::optional<std::string> id_field(const Json& answer, std::string_view key, size_t max_bytes) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty() || s.size() > max_bytes) return std::nullopt;
  for (char c : s)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  return s;
}

std::optional<Json> client_info() {
  const auto tag = E2E_CLIENT.get();
  if (!tag) return std::nullopt;
  return Json{{"e2e", 2}, {"inst", std::string(*tag)}};
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  size_t i = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (!qv_base::is_ascii_alnum(c) && !std::strchr("-._~+/", c)) break;
  }
  if (i == 0) return false;
  for (; i < token.size(); ++i)
    if (token[i] != '=') return false;
  return true;
}

}  // namespace qv_engine::signin
