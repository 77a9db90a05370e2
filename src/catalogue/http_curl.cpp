// HTTPS downloads with libcurl, bounded in size and time.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/dynlib.h"
#include "catalogue/http.h"

namespace orva::catalogue {

namespace {

// libcurl and what it needs (TLS, name resolution, compression) are loaded with
// the first download, not at every start of the program.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
};

Result<const Curl*> curl() {
    return openOnce<Curl>("libcurl.so.4", [](DynamicLibrary& lib, Curl& c) {
        ORVA_BIND(lib, c.global_init, curl_global_init);
        ORVA_BIND(lib, c.easy_init, curl_easy_init);
        ORVA_BIND(lib, c.easy_cleanup, curl_easy_cleanup);
        ORVA_BIND(lib, c.easy_setopt, curl_easy_setopt);
        ORVA_BIND(lib, c.easy_perform, curl_easy_perform);
        ORVA_BIND(lib, c.easy_getinfo, curl_easy_getinfo);
        ORVA_BIND(lib, c.easy_strerror, curl_easy_strerror);
        if (!lib.error()) c.global_init(CURL_GLOBAL_DEFAULT);
    });
}

struct Sink {
    std::vector<uint8_t>* body;
    size_t maxBytes;
    bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    if (s->body->size() + len > s->maxBytes) {
        s->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    s->body->insert(s->body->end(), data, data + len);
    return len;
}

// Called by libcurl while the transfer runs (at least once a second, also while
// nothing arrives): a cancelled context ends it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Context*>(user)->cancelled() ? 1 : 0;
}

// Sets the options of one transfer and keeps the first that libcurl refuses: a
// library that does not know an option (the HTTPS-only ones came late) would
// otherwise go on without it.
class TransferOptions {
public:
    TransferOptions(const Curl& cu, CURL* c) : cu_(cu), c_(c) {}
    template <typename T>
    void set(CURLoption opt, std::string_view name, T value) {
        if (err_) return;
        if (CURLcode rc = cu_.easy_setopt(c_, opt, value); rc != CURLE_OK)
            err_ = errorf("libcurl refuses {}: {}", name, cu_.easy_strerror(rc));
    }
    const Error& error() const { return err_; }

private:
    const Curl& cu_;
    CURL* c_;
    Error err_;
};

}  // namespace

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}
CurlHttpClient::CurlHttpClient(Options opts) : opts_(std::move(opts)) {}

Result<HttpResponse> CurlHttpClient::Get(const Context& ctx, const std::string& url, size_t maxBytes) {
    if (ctx.cancelled()) return ctx.err();
    auto api = curl();
    if (!api) return errorf("GET {}: {}", url, api.error().message());
    const Curl& cu = **api;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(cu.easy_init(), cu.easy_cleanup);
    if (!h) return errorf("GET {}: cannot start a transfer", url);
    HttpResponse resp;
    Sink sink{&resp.body, maxBytes};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    TransferOptions o(cu, c);
    o.set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
    o.set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errbuf);
    o.set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    o.set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    o.set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https");
    o.set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    o.set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", 10L);
    o.set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    o.set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    if (!opts_.caFile.empty()) o.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", opts_.caFile.c_str());
#ifdef _WIN32
    // Windows keeps the certificates it trusts in its own store, not in a file
    // at a known path; a CA file the user names replaces the store.
    else o.set(CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS", static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    o.set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", static_cast<long>(opts_.connectTimeout.count()));
    o.set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(opts_.totalTimeout.count()));
    // Less than one byte per second over the stall time ends the transfer.
    o.set(CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", 1L);
    o.set(CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME",
          static_cast<long>(std::max<int64_t>(1, opts_.stallTimeout.count() / 1000)));
    o.set(CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE",
          static_cast<curl_off_t>(std::min<size_t>(maxBytes, std::numeric_limits<curl_off_t>::max())));
    o.set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", "orva-cmd");
    o.set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", onData);
    o.set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &sink);
    o.set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", onProgress);
    o.set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &ctx);
    o.set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    if (o.error()) return errorf("GET {}: {}", url, o.error());

    CURLcode rc = cu.easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.cancelled()) return ctx.err();
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return errorf("GET {}: response larger than {} bytes", url, maxBytes);
    if (rc != CURLE_OK) return errorf("GET {}: {}", url, errbuf[0] ? errbuf : cu.easy_strerror(rc));
    if (CURLcode info = cu.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status); info != CURLE_OK)
        return errorf("GET {}: no response status: {}", url, cu.easy_strerror(info));
    return resp;
}

}  // namespace orva::catalogue
