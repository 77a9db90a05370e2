// Recording of a run's downloads as lines of its recording.
#include "cli/record_downloads.h"

#include "base/json.h"

namespace orva::cli {

Result<catalogue::HttpResponse> RecordingHttpClient::Get(const Context& ctx, const std::string& url, size_t maxBytes) {
    auto r = inner_.Get(ctx, url, maxBytes);
    json::Json j{{"url", url}};
    if (r) {
        j["status"] = r->status;
        j["body"] = json::base64(r->body);
    } else {
        j["error"] = r.error().message();
    }
    rec_.event("download", std::move(j));
    return r;
}

}  // namespace orva::cli
