// Downloads over HTTPS: the interface the catalogue fetches through, and its libcurl side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orva::catalogue {

struct HttpResponse {
    long status = 0;
    std::vector<uint8_t> body;
};

// A GET of a whole document. Implementations bound its size (`maxBytes`) and
// its time, and fail rather than wait without end; once `ctx` is cancelled the
// download ends with the context's error.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual Result<HttpResponse> Get(const Context& ctx, const std::string& url, size_t maxBytes) = 0;
    // A download nobody cancels.
    Result<HttpResponse> Get(const std::string& url, size_t maxBytes) { return Get(Context::background(), url, maxBytes); }
};

// HTTPS with libcurl: certificate and host name checked, redirects followed
// (HTTPS only, at most 10), the proxy taken from the environment as usual. An
// option libcurl refuses (an older library that does not know it) fails the
// download before anything is sent.
class CurlHttpClient final : public HttpClient {
public:
    struct Options {
        // Trusted certificates (PEM file); empty: the system's.
        std::string caFile;
        // Connection set-up, TLS handshake included.
        std::chrono::milliseconds connectTimeout{20000};
        // No byte received for this long ends the download.
        std::chrono::milliseconds stallTimeout{30000};
        // The whole download.
        std::chrono::milliseconds totalTimeout{600000};
    };

    CurlHttpClient();
    explicit CurlHttpClient(Options opts);
    using HttpClient::Get;
    Result<HttpResponse> Get(const Context& ctx, const std::string& url, size_t maxBytes) override;

private:
    Options opts_;
};

}  // namespace orva::catalogue
