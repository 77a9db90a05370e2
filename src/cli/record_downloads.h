// Recording of a run's downloads (the firmware catalogue and packages) beside
// its traffic with the sensors, so that a replay gets the same packages.
#pragma once

#include "catalogue/http.h"
#include "link/recorder.h"

namespace orva::cli {

// Downloads through `inner`, each written to the recording as a "download"
// line with its address, status and body (Base64), or its error.
class RecordingHttpClient final : public catalogue::HttpClient {
public:
    RecordingHttpClient(catalogue::HttpClient& inner, link::Recording& rec) : inner_(inner), rec_(rec) {}
    using HttpClient::Get;
    Result<catalogue::HttpResponse> Get(const Context& ctx, const std::string& url, size_t maxBytes) override;

private:
    catalogue::HttpClient& inner_;
    link::Recording& rec_;
};

}  // namespace orva::cli
