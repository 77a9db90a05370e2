// A small HTTPS server for download tests: certificates made on the spot, one connection at a time.
#include "catalogue/https_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orva::test {

namespace {

// Makes a CA and a server certificate in memory, writes the CA to a PEM file for clients to verify
// against, then answers TLS requests on one background thread. Keys, certificates, TLS context and
// listening socket are ready before that thread starts. Callers and the thread share the route
// table under a mutex, and the stop flag and request counter as atomics. On destruction the flag
// is set and the thread joined before the listening socket is closed, so the loop cannot poll a
// closed descriptor.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(fmt::format("test server: {}", what));
}

// The few socket calls that differ between POSIX and Winsock.
#ifdef _WIN32
using Native = SOCKET;
void closeSocket(SocketHandle s) { ::closesocket(static_cast<Native>(s)); }
int pollIn(SocketHandle s, int ms) {
    WSAPOLLFD p{static_cast<Native>(s), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms);
}
SocketHandle acceptOne(SocketHandle s) {
    const Native fd = ::accept(static_cast<Native>(s), nullptr, nullptr);
    // SOCKET is unsigned, so its invalid value is turned into -1 here and callers can test fd < 0
    // on either platform.
    return fd == INVALID_SOCKET ? -1 : static_cast<SocketHandle>(fd);
}
void receiveTimeout(SocketHandle s, int ms) {
    // Winsock takes this timeout as a DWORD of milliseconds, where POSIX takes a timeval.
    const DWORD t = static_cast<DWORD>(ms);
    ::setsockopt(static_cast<Native>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}
#else
using Native = int;
void closeSocket(SocketHandle s) { ::close(static_cast<Native>(s)); }
int pollIn(SocketHandle s, int ms) {
    pollfd p{static_cast<Native>(s), POLLIN, 0};
    return ::poll(&p, 1, ms);
}
// The close-on-exec flag is set in the same call as the accept, so a child process started
// meanwhile cannot inherit the connection and keep it open.
SocketHandle acceptOne(SocketHandle s) { return ::accept4(static_cast<Native>(s), nullptr, nullptr, SOCK_CLOEXEC); }
void receiveTimeout(SocketHandle s, int ms) {
    // Splits milliseconds into seconds and microseconds: 2000 gives {2, 0}, 1500 would give {1,
    // 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(static_cast<Native>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif

// A socket listening on a free port of the loopback interface, and that port.
SocketHandle listenOnLoopback(int& port) {
#ifdef _WIN32
    // A static local runs the startup once per process, even with several servers, and later calls
    // reuse the stored result.
    static const bool started = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    check(started, "Winsock");
    const Native raw = ::socket(AF_INET, SOCK_STREAM, 0);
    const SocketHandle fd = raw == INVALID_SOCKET ? -1 : static_cast<SocketHandle>(raw);
#else
    const SocketHandle fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    check(fd >= 0, "socket");
    // The port stays zero from this initialisation, which asks the system to pick a free one at
    // bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(static_cast<Native>(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(static_cast<Native>(fd), 8) == 0,
          "listen");
    // The chosen port is known only after bind, so it is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(static_cast<Native>(fd), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A null issuer makes the certificate self-signed: its own name becomes the issuer and its own key
// signs. The caller owns the result.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    // The CA signs both certificates, so their serial numbers must differ.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    // Starting an hour in the past tolerates a small clock difference between the two ends.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        check(ext != nullptr, "certificate extension");
        // The certificate takes a copy of the extension, so the local one is freed right after.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        // url() uses the numeric address, and clients match that against an IP entry, not a DNS
        // one.
        add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field set above. The call returns the
    // signature's length, hence the test for more than zero.
    check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return x;
}

// Repeats until the whole string is written and gives up at the first failed write. An empty
// string succeeds without writing.
bool sendAll(SSL* ssl, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        int n = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Owns the OpenSSL objects. The free functions accept null, so a constructor that throws halfway
// still releases what it had made. The serving thread alone adds to the held list, and it has been
// joined by the time this is destroyed.
struct HttpsServer::Tls {
    EVP_PKEY* caKey = nullptr;
    EVP_PKEY* key = nullptr;
    X509* ca = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    std::vector<std::pair<SSL*, SocketHandle>> held;  // silent connections, closed at the end
    ~Tls() {
        for (auto [ssl, fd] : held) {
            SSL_free(ssl);
            closeSocket(fd);
        }
        SSL_CTX_free(ctx);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
    }
};

HttpsServer::HttpsServer(const std::filesystem::path& dir) : tls_(std::make_unique<Tls>()) {
#ifndef _WIN32
    // A client that gives up (an untrusted certificate) must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
#endif
    tls_->caKey = EVP_EC_gen("P-256");
    tls_->key = EVP_EC_gen("P-256");
    check(tls_->caKey && tls_->key, "key generation");
    tls_->ca = makeCert(tls_->caKey, "orva test CA", nullptr, nullptr, true);
    tls_->cert = makeCert(tls_->key, "localhost", tls_->ca, tls_->caKey, false);

    caFile_ = (dir / "test-ca.pem").string();
    FILE* f = std::fopen(caFile_.c_str(), "w");
    check(f != nullptr, "CA file");
    PEM_write_X509(f, tls_->ca);
    std::fclose(f);

    tls_->ctx = SSL_CTX_new(TLS_server_method());
    check(tls_->ctx && SSL_CTX_use_certificate(tls_->ctx, tls_->cert) == 1 &&
              SSL_CTX_use_PrivateKey(tls_->ctx, tls_->key) == 1,
          "TLS context");

    listenFd_ = listenOnLoopback(port_);
    th_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    th_.join();
    closeSocket(listenFd_);
}

MuteListener::MuteListener() : fd_(listenOnLoopback(port_)) {}

MuteListener::~MuteListener() { closeSocket(fd_); }

// A second call for the same path replaces the first answer, and the lock allows this while the
// server is running.
void HttpsServer::route(const std::string& path, Route r) {
    std::lock_guard lk(m_);
    routes_[path] = std::move(r);
}

std::string HttpsServer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

void HttpsServer::serve() {
    while (!stop_) {
        // A timeout and an error both go back to the stop test, so an idle server notices the flag
        // within about 50 ms.
        if (pollIn(listenFd_, 50) <= 0) continue;
        const SocketHandle fd = acceptOne(listenFd_);
        if (fd < 0) continue;
        // Without this limit a client that connects and sends nothing would block the only thread,
        // and with it the destructor's join.
        receiveTimeout(fd, 2000);
        SSL* ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, static_cast<int>(fd));
        std::string req;
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
        }
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "/a". A failed handshake leaves
        // the request empty, so it ends here too, uncounted.
        size_t sp1 = req.find(' ');
        size_t sp2 = sp1 == std::string::npos ? std::string::npos : req.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) {
            SSL_free(ssl);
            closeSocket(fd);
            continue;
        }
        ++requests_;
        std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        // The route is copied under the lock, so a slow client does not hold up route() during the
        // sending.
        Route r;
        {
            std::lock_guard lk(m_);
            auto it = routes_.find(path);
            r = it != routes_.end() ? it->second : Route::answer(404, "not found\n");
        }
        if (r.silent) {
            // Keeping the connection open leaves the client waiting for an answer, while the loop
            // moves on to the next one.
            tls_->held.emplace_back(ssl, fd);
            continue;
        }
        std::string head = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n", r.status,
                                       r.body.size());
        if (!r.location.empty()) head += fmt::format("Location: {}\r\n", r.location);
        sendAll(ssl, head + "\r\n" + r.body);
        // Sends the TLS closing alert, so the client can tell a finished answer from a cut one.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        closeSocket(fd);
    }
}

}  // namespace orva::test
