// HTTPS downloads with libcurl, bounded in size and time.
#include <curl/curl.h>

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
        lib.bind(c.global_init, "curl_global_init");
        lib.bind(c.easy_init, "curl_easy_init");
        lib.bind(c.easy_cleanup, "curl_easy_cleanup");
        lib.bind(c.easy_setopt, "curl_easy_setopt");
        lib.bind(c.easy_perform, "curl_easy_perform");
        lib.bind(c.easy_getinfo, "curl_easy_getinfo");
        lib.bind(c.easy_strerror, "curl_easy_strerror");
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

}  // namespace

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}
CurlHttpClient::CurlHttpClient(Options opts) : opts_(std::move(opts)) {}

Result<HttpResponse> CurlHttpClient::Get(const std::string& url, size_t maxBytes) {
    auto api = curl();
    if (!api) return errorf("GET {}: {}", url, api.error().message());
    const Curl& cu = **api;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(cu.easy_init(), cu.easy_cleanup);
    if (!h) return errorf("GET {}: cannot start a transfer", url);
    HttpResponse resp;
    Sink sink{&resp.body, maxBytes};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    cu.easy_setopt(c, CURLOPT_URL, url.c_str());
    cu.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    cu.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    cu.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    cu.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    cu.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    cu.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    cu.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    cu.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.caFile.empty()) cu.easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
    cu.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
    cu.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.totalTimeout.count()));
    // Less than one byte per second over the stall time ends the transfer.
    cu.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    cu.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, opts_.stallTimeout.count() / 1000)));
    cu.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    cu.easy_setopt(c, CURLOPT_USERAGENT, "orva-cmd");
    cu.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    cu.easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = cu.easy_perform(c);
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return errorf("GET {}: response larger than {} bytes", url, maxBytes);
    if (rc != CURLE_OK) return errorf("GET {}: {}", url, errbuf[0] ? errbuf : cu.easy_strerror(rc));
    cu.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

}  // namespace orva::catalogue
