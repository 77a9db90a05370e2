// libcurl as a release older than 7.85 answers: it does not know the options
// that take protocols as text (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR)
// and refuses them as unknown. Everything else is taken, and a transfer
// "succeeds" with an empty catalogue, as a program that went on regardless would see it.
#include <curl/curl.h>

#include <cstdarg>
#include <cstring>

namespace {

struct Transfer {
    curl_write_callback write = nullptr;
    void* writeData = nullptr;
};

}  // namespace

extern "C" {

CURLcode curl_global_init(long) { return CURLE_OK; }

CURL* curl_easy_init() { return new Transfer; }

void curl_easy_cleanup(CURL* c) { delete static_cast<Transfer*>(c); }

CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
    auto* t = static_cast<Transfer*>(c);
    if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) return CURLE_UNKNOWN_OPTION;
    va_list ap;
    va_start(ap, option);
    if (option == CURLOPT_WRITEFUNCTION) t->write = va_arg(ap, curl_write_callback);
    if (option == CURLOPT_WRITEDATA) t->writeData = va_arg(ap, void*);
    va_end(ap);
    return CURLE_OK;
}

CURLcode curl_easy_perform(CURL* c) {
    auto* t = static_cast<Transfer*>(c);
    char body[] = R"({"models": {}})";
    if (t->write && t->write(body, 1, std::strlen(body), t->writeData) != std::strlen(body)) return CURLE_WRITE_ERROR;
    return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL*, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    if (info == CURLINFO_RESPONSE_CODE) *va_arg(ap, long*) = 200;
    va_end(ap);
    return CURLE_OK;
}

const char* curl_easy_strerror(CURLcode code) { return code == CURLE_UNKNOWN_OPTION ? "An unknown option was passed in to libcurl" : "error"; }

}  // extern "C"
