/*
 * Performs one blocking GET through libcurl and turns its outcome into a status, entity tag and
 * body, or an error. catalog_fetch keeps a Transfer on its stack and hands its address to the
 * header and body callbacks, which libcurl runs inside curl_easy_perform on the calling thread, so
 * they share it without a lock. Those two stop the exchange by returning 0 and first record the
 * reason in a flag. Once the transfer ends, catalog_fetch reads the flags to choose between an
 * error and an answer without a body.
 */
#include "catalog/http_fetch.hpp"

#include <curl/curl.h>

#include <mutex>

#include "catalog/settings.hpp"

namespace corvane::catalog {
namespace {

constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 20'000;

// response.body never grows past max_body, and on_body's subtraction relies on that. The two flags
// tell apart stops that libcurl reports with the same write error.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  CatalogFetchResponse response;
  bool too_large = false;
  bool discarded = false;  // a non-2xx body we chose not to read
};

bool success_status(long status) { return status >= 200 && status <= 299; }

long current_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// `name` must be lower case, since only the line's letters are folded. "ETag: x" matches "etag",
// while "ETagged: x" fails at the colon check.
bool name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.response.etag.reset();  // a new response (after an interim 1xx) starts over
  } else if (name_is(line, "etag")) {
    if (!t.response.etag) t.response.etag = std::string(trim(line.substr(5)));
  } else if (trim(line).empty()) {
    // End of this response's headers: refuse an announced body over the cap before reading any of it.
    if (success_status(current_status(t.curl))) {
      // Stays negative when no length is announced, as with a chunked body; the running check in
      // on_body then enforces the cap alone.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        if (static_cast<std::uint64_t>(length) > t.max_body) {
          t.too_large = true;
          return 0;
        }
        // The length is at most max_body here, so the server's figure cannot make this reserve
        // more than the cap.
        t.response.body.reserve(static_cast<std::size_t>(length));
      }
    }
  }
  return size * count;
}

// A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which catalog_fetch
// reports as a cancellation.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!success_status(current_status(t.curl))) {
    t.discarded = true;
    return 0;  // CURL_WRITEFUNC_ERROR: stop; only the status matters
  }
  // Comparing with the room left avoids a sum that could overflow: with a cap of 100 and 90 bytes
  // held, a chunk of 10 is appended and one of 11 stops the exchange.
  if (n > t.max_body - t.response.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether the address names a loopback host; such requests never go through a proxy.
bool loopback_url(const std::string& url) {
  return url.rfind("http://", 0) == 0 && catalog_url_allowed(url);
}

}  // namespace

bool etag_acceptable(std::string_view etag) {
  if (etag.empty() || etag.size() > kMaxEtagBytes) return false;
  for (char c : etag) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

std::expected<CatalogFetchResponse, CatalogError> catalog_fetch(const std::string& url,
                                                                const std::optional<std::string>& if_none_match,
                                                                std::size_t max_body,
                                                                const std::atomic<bool>* stop) {
  // Refused before the header line is put together, because a CR or LF in the tag would end that
  // line and start another.
  if (if_none_match && !etag_acceptable(*if_none_match)) {
    return std::unexpected(CatalogError::http("invalid If-None-Match header value"));
  }
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(CatalogError::http("failed to create the HTTP client"));

  // libcurl keeps only a pointer to this list, so it has to outlive curl_easy_perform.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (if_none_match) {
    const std::string line = "If-None-Match: " + *if_none_match;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    if (!headers) return std::unexpected(CatalogError::http("failed to create the HTTP client"));
  }

  Transfer t;
  t.curl = curl.get();
  t.max_body = max_body;
  CURL* c = curl.get();
  const auto user_agent = std::string(kCatalogUserAgent);
  CURLcode setup = CURLE_OK;
  // The first failing option is remembered and later ones are skipped, so no request goes out half
  // configured. curl_easy_setopt is variadic and converts nothing: numeric options must be passed
  // as long, hence 0L and not 0.
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_BUFFERSIZE, 256L * 1024);
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (loopback_url(url)) set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (stop != nullptr) {
    // Called at least once a second while the exchange runs, also when nothing arrives.
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(stop)));
  }
  if (setup != CURLE_OK) return std::unexpected(CatalogError::http(curl_easy_strerror(setup)));

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(CatalogError::http("request cancelled"));
  // Tested before the general failure below, because this stop also arrives as CURLE_WRITE_ERROR
  // and would lose its own error text.
  if (t.too_large) return std::unexpected(CatalogError::invalid("catalog exceeds size limit"));
  // curl's own texts name no address; its error buffer would, so it is not used.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.discarded)) {
    return std::unexpected(CatalogError::http(curl_easy_strerror(rc)));
  }
  // A body refused for its status also gets here: a 404 with an error page comes back as status
  // 404 and an empty body, not as an error.
  t.response.status = current_status(c);
  if (!success_status(t.response.status)) t.response.body.clear();
  return std::move(t.response);
}

}  // namespace corvane::catalog
