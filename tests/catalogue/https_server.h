// A small HTTPS server for download tests: its own CA and certificate, fixed answers by path.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orva::test {

// A listening socket on the loopback interface: the system's socket handle on
// POSIX, a SOCKET on Windows (both fit in 64 bits; -1 is none).
using SocketHandle = long long;

// A host that takes connections and never says a word: the TCP handshake
// completes (the system does it), the TLS handshake never starts.
class MuteListener {
public:
    MuteListener();
    ~MuteListener();
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;
    int port() const { return port_; }

private:
    SocketHandle fd_ = -1;
    int port_ = 0;
};

class HttpsServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        std::string location;  // a Location header (redirects)
        bool silent = false;   // read the request, never answer

        static Route answer(int status, std::string body, std::string location = "") {
            Route r;
            r.status = status;
            r.body = std::move(body);
            r.location = std::move(location);
            return r;
        }
        static Route silence() {
            Route r;
            r.silent = true;
            return r;
        }
    };

    // Makes a CA and a server certificate for localhost and 127.0.0.1 (the CA
    // written to a file in `dir`) and starts listening on a free port.
    explicit HttpsServer(const std::filesystem::path& dir);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void route(const std::string& path, Route r);
    // "https://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path) const;
    int port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    int requests() const { return requests_.load(); }

private:
    void serve();

    struct Tls;
    std::unique_ptr<Tls> tls_;
    SocketHandle listenFd_ = -1;
    int port_ = 0;
    std::string caFile_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex m_;
    std::map<std::string, Route> routes_;
    std::thread th_;
};

}  // namespace orva::test
