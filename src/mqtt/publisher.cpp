// The publisher's thread and its talk with the broker through libmosquitto.
//
// libmosquitto rather than Paho: it is the client library of the broker
// Debian ships (the same release in the same archive), small, and it lets the
// program drive the connection from a thread of its own (socket, read, write
// and housekeeping calls) instead of starting threads behind the program's
// back; it resends unacknowledged QoS 1 messages after a reconnect of a
// persistent session, verifies the broker's certificate and host name against
// a CA file or the system's CAs and takes a client certificate. Paho C keeps
// its own offline buffer and threads, which would stand beside the bounded
// queue the program needs to count and report what it gives up.
#include "mqtt/publisher.h"

#include <mosquitto.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <cstdio>
#else
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/dynlib.h"
#include "base/files.h"
#include "base/thread.h"

// Messages and options name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::mqtt {

namespace {

using namespace std::chrono_literals;

// libmosquitto is loaded when values first publishes, not at every start.
struct Mosq {
    decltype(&mosquitto_lib_init) lib_init;
    decltype(&mosquitto_new) create;
    decltype(&mosquitto_destroy) destroy;
    decltype(&mosquitto_int_option) int_option;
    decltype(&mosquitto_void_option) void_option;
    decltype(&mosquitto_username_pw_set) username_pw_set;
    decltype(&mosquitto_will_set) will_set;
    decltype(&mosquitto_tls_set) tls_set;
    decltype(&mosquitto_max_inflight_messages_set) max_inflight_messages_set;
    decltype(&mosquitto_connect_async) connect_async;
    decltype(&mosquitto_reconnect_async) reconnect_async;
    decltype(&mosquitto_disconnect) disconnect;
    decltype(&mosquitto_publish) publish;
    decltype(&mosquitto_loop_read) loop_read;
    decltype(&mosquitto_loop_write) loop_write;
    decltype(&mosquitto_loop_misc) loop_misc;
    decltype(&mosquitto_socket) socket;
    decltype(&mosquitto_want_write) want_write;
    decltype(&mosquitto_connect_callback_set) connect_callback_set;
    decltype(&mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&mosquitto_publish_callback_set) publish_callback_set;
    decltype(&mosquitto_log_callback_set) log_callback_set;
    decltype(&mosquitto_strerror) strerror;
    decltype(&mosquitto_connack_string) connack_string;
};

Result<const Mosq*> mosq() {
    return openOnce<Mosq>("libmosquitto.so.1", [](DynamicLibrary& lib, Mosq& m) {
        ORVA_BIND(lib, m.lib_init, mosquitto_lib_init);
        ORVA_BIND(lib, m.create, mosquitto_new);
        ORVA_BIND(lib, m.destroy, mosquitto_destroy);
        ORVA_BIND(lib, m.int_option, mosquitto_int_option);
        ORVA_BIND(lib, m.void_option, mosquitto_void_option);
        ORVA_BIND(lib, m.username_pw_set, mosquitto_username_pw_set);
        ORVA_BIND(lib, m.will_set, mosquitto_will_set);
        ORVA_BIND(lib, m.tls_set, mosquitto_tls_set);
        ORVA_BIND(lib, m.max_inflight_messages_set, mosquitto_max_inflight_messages_set);
        ORVA_BIND(lib, m.connect_async, mosquitto_connect_async);
        ORVA_BIND(lib, m.reconnect_async, mosquitto_reconnect_async);
        ORVA_BIND(lib, m.disconnect, mosquitto_disconnect);
        ORVA_BIND(lib, m.publish, mosquitto_publish);
        ORVA_BIND(lib, m.loop_read, mosquitto_loop_read);
        ORVA_BIND(lib, m.loop_write, mosquitto_loop_write);
        ORVA_BIND(lib, m.loop_misc, mosquitto_loop_misc);
        ORVA_BIND(lib, m.socket, mosquitto_socket);
        ORVA_BIND(lib, m.want_write, mosquitto_want_write);
        ORVA_BIND(lib, m.connect_callback_set, mosquitto_connect_callback_set);
        ORVA_BIND(lib, m.disconnect_callback_set, mosquitto_disconnect_callback_set);
        ORVA_BIND(lib, m.publish_callback_set, mosquitto_publish_callback_set);
        ORVA_BIND(lib, m.log_callback_set, mosquitto_log_callback_set);
        ORVA_BIND(lib, m.strerror, mosquitto_strerror);
        ORVA_BIND(lib, m.connack_string, mosquitto_connack_string);
        if (!lib.error()) m.lib_init();
    });
}

constexpr int kKeepAliveSeconds = 30;

// A private key protected by a passphrase would make the TLS library ask on
// the terminal; a service has nobody to answer.
int noPassphrase(char*, int, int, void*) { return 0; }

// What the publisher's thread sleeps on: the broker's socket and a wake-up
// that any thread can make readable (an event counter on Linux, a datagram
// socket talking to itself on Windows, whose poll watches sockets only).
#ifdef _WIN32
using PollFd = WSAPOLLFD;
using Handle = SOCKET;
int pollOn(PollFd* fds, unsigned long n, int ms) { return ::WSAPoll(fds, n, ms); }
std::string socketError() { return fmt::format("Windows socket error {}", ::WSAGetLastError()); }
#else
using PollFd = pollfd;
using Handle = int;
int pollOn(PollFd* fds, unsigned long n, int ms) { return ::poll(fds, n, ms); }
#endif

class WakeUp {
public:
    static Result<std::unique_ptr<WakeUp>> make() {
#ifdef _WIN32
        SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET) return errorf("the publisher's wake-up socket: {}", socketError());
        auto w = std::unique_ptr<WakeUp>(new WakeUp(s));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        u_long nonBlocking = 1;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
            return errorf("the publisher's wake-up socket: {}", socketError());
        return w;
#else
        int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return errorf("eventfd: {}", files::errnoText(errno));
        return std::unique_ptr<WakeUp>(new WakeUp(fd));
#endif
    }
    ~WakeUp() {
#ifdef _WIN32
        ::closesocket(h_);
#else
        ::close(h_);
#endif
    }
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    Handle handle() const { return h_; }
    void poke() const {
#ifdef _WIN32
        char one = 1;
        (void)::send(h_, &one, 1, 0);
#else
        uint64_t one = 1;
        (void)!::write(h_, &one, sizeof one);
#endif
    }
    void drain() const {
#ifdef _WIN32
        char buf[64];
        while (::recv(h_, buf, sizeof buf, 0) > 0) {
        }
#else
        uint64_t v;
        (void)!::read(h_, &v, sizeof v);
#endif
    }

private:
    explicit WakeUp(Handle h) : h_(h) {}
    Handle h_;
};

// Whether a file the user named can be read, before the library is given it.
Error readable(const std::string& path) {
#ifdef _WIN32
    std::FILE* f = ::_wfopen(files::pathOf(path).c_str(), L"rb");
    if (f == nullptr) return errorf("open {}: {}", path, files::errnoText(errno));
    std::fclose(f);
#else
    if (::access(path.c_str(), R_OK) != 0) return errorf("open {}: {}", path, files::errnoText(errno));
#endif
    return {};
}

#ifdef _WIN32
// OpenSSL has no certificate store of its own on Windows: a broker's
// certificate is verified against the certificates Windows trusts (its "ROOT"
// store) when no CA file is named, in a TLS context the library then sets up
// as it sets up its own.
Error trustWindowsStore(const Mosq& a, mosquitto* m) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return errorf("TLS set-up for the MQTT broker: no TLS context");
    HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
    if (root == nullptr) return errorf("TLS set-up for the MQTT broker: Windows' certificate store cannot be opened");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(root, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(root, c)) {
        const unsigned char* der = c->pbCertEncoded;
        if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
            X509_STORE_add_cert(store, x);
            X509_free(x);
        }
    }
    ::CertCloseStore(root, 0);
    if (int rc = a.void_option(m, MOSQ_OPT_SSL_CTX, ctx.get()); rc != MOSQ_ERR_SUCCESS)
        return errorf("TLS set-up for the MQTT broker: {}", a.strerror(rc));
    // The library still sets the peer check, host name and client certificate up.
    a.int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
    return {};
}
#endif

}  // namespace

std::string hostTopicName(std::string name) {
    for (char& ch : name)
        if (ch == '/' || ch == '+' || ch == '#' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
    return name.empty() ? "unknown" : name;
}

std::string clientId(const std::string& host, const std::string& prefix) {
    std::string p = prefix;
    std::replace(p.begin(), p.end(), '/', '_');
    return fmt::format("orva-{}-{}", host, p);
}


struct Publisher::Impl {
    Impl(PublisherOptions opts, const Mosq& a, std::function<void(std::string)> w, std::unique_ptr<WakeUp> wu, Event f)
        : o(std::move(opts)), api(a), warn(std::move(w)), wakeUp(std::move(wu)), failed(std::move(f)),
          topics{o.broker.prefix, o.host}, outbox(o.queueBound, [this] { wake(); }) {}
    ~Impl() {
        if (m) api.destroy(m);
    }

    const PublisherOptions o;
    const Mosq& api;
    const std::function<void(std::string)> warn;
    const std::unique_ptr<WakeUp> wakeUp;
    Event failed;
    const Topics topics;
    Outbox outbox;
    mosquitto* m = nullptr;
    std::atomic<bool> closing{false};
    std::atomic<bool> sleeping{false};
    std::atomic<Clock::time_point> closeDeadline{Clock::time_point::max()};

    mutable std::mutex errM;
    Error fatal;          // the refusal that ended the publisher
    size_t undelivered = 0;  // left when close() gave up waiting

    // The thread's own state.
    bool started = false;     // the first connection attempt was made
    bool connecting = false;  // a connection is under way or up
    bool connected = false;   // the broker accepted this client
    bool justConnected = false;
    bool reportedDown = false;
    std::set<int> inflight;  // handed to the library, not yet acknowledged
    Clock::time_point nextAttempt{};
    std::chrono::milliseconds backoff{0};
    std::string lastTlsError;
    uint64_t reportedDropped = 0;
    bool hostOfflineQueued = false;

    // Wakes the thread from its poll; a push while it is busy needs no system
    // call, the thread looks at the queue before it sleeps again.
    void wake() const {
        if (!sleeping.load()) return;
        wakeUp->poke();
    }

    void fail(Error e) {
        {
            std::lock_guard lk(errM);
            if (!fatal) fatal = std::move(e);
        }
        failed.fire();
    }
    bool hasFailed() const { return failed.fired(); }

    void publishNow(const std::string& topic, const std::string& payload, bool retain) {
        int mid = 0;
        if (api.publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) ==
                MOSQ_ERR_SUCCESS ||
            mid != 0)
            inflight.insert(mid);
    }

    // ------------------------------------------------ callbacks (on the thread)

    void onConnect(int rc) {
        if (rc != 0) {
            std::string why = api.connack_string(rc);
            connected = false;
            if (rc == 2 || rc == 4 || rc == 5)  // identifier, credentials, authorisation: no retry helps
                return fail(errorf("the MQTT broker {}:{} refused the connection: {}", o.broker.host, o.broker.port, why));
            warnDown(why);
            return;
        }
        connected = true;
        justConnected = true;  // the host's status follows outside the library's callback
        backoff = 0ms;
        if (reportedDown) warn(fmt::format("mqtt: connected to {}:{} again\n", o.broker.host, o.broker.port));
        reportedDown = false;
    }

    // After a connection is accepted, first of all: the host is online.
    void greet() {
        if (!justConnected || !connected) return;
        justConnected = false;
        publishNow(topics.hostStatus(), "online", true);
        reportDropped();
    }

    // The library's word that the connection ended; the same as a failed call
    // seen after it, whichever comes first.
    void onDisconnect(int rc) {
        if (connecting || connected) lost(rc);
    }

    void onLog(int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text && std::strstr(text, "OpenSSL Error")) lastTlsError = text;
    }

    // ------------------------------------------------ connection

    void scheduleRetry() {
        backoff = backoff == 0ms ? o.retryFirst : std::min(backoff * 2, o.retryMost);
        nextAttempt = Clock::now() + backoff;
    }

    void warnDown(std::string_view why) {
        if (reportedDown) return;
        reportedDown = true;
        warn(fmt::format("mqtt: cannot reach the broker {}:{} ({}); readings are kept until it is back\n",
                         o.broker.host, o.broker.port, why));
    }

    // A connection that broke or never came up: a certificate that does not
    // verify ends the publisher, anything else is tried again later.
    void lost(int rc) {
        const bool wasConnected = connected;
        connected = false;
        connecting = false;
        if (rc == MOSQ_ERR_TLS && !wasConnected && lastTlsError.find("certif") != std::string::npos) {
            auto at = lastTlsError.rfind(':');
            std::string reason = at == std::string::npos ? lastTlsError : lastTlsError.substr(at + 1);
            reason.erase(0, reason.find_first_not_of(' '));
            return fail(errorf("TLS with the MQTT broker {}:{} failed: {}", o.broker.host, o.broker.port, reason));
        }
        if (!closing) warnDown(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(api.strerror(rc)));
        scheduleRetry();
    }

    void attempt() {
        errno = 0;
        int rc = started ? api.reconnect_async(m)
                         : api.connect_async(m, o.broker.host.c_str(), o.broker.port, kKeepAliveSeconds);
        started = true;
        if (rc == MOSQ_ERR_SUCCESS) {
            connecting = true;
            return;
        }
        // The handshake may end within the attempt: a certificate refused there
        // is the same refusal as later; anything else is the client's own set-up.
        if (rc == MOSQ_ERR_TLS && lastTlsError.find("certif") == std::string::npos)
            return fail(errorf("TLS set-up for the MQTT broker failed: {}",
                               lastTlsError.empty() ? api.strerror(rc) : lastTlsError));
        lost(rc);
    }

    // ------------------------------------------------ sending

    // Hands queued messages to the library while the window allows.
    void feed() {
        while (connected && static_cast<int>(inflight.size()) < o.inflight) {
            auto msg = outbox.pop();
            if (!msg) break;
            int mid = 0;
            int rc = api.publish(m, &mid, msg->topic.c_str(), static_cast<int>(msg->payload.size()),
                                 msg->payload.data(), 1, msg->retain);
            if (rc == MOSQ_ERR_SUCCESS || mid != 0) {
                // Also on a failed write: the library keeps the message and
                // sends it again after the reconnect.
                inflight.insert(mid);
                continue;
            }
            if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
                rc == MOSQ_ERR_OVERSIZE_PACKET) {
                warn(fmt::format("mqtt: a message for {} cannot be sent ({}), left out\n", msg->topic,
                                 api.strerror(rc)));
                continue;
            }
            outbox.unpop(std::move(*msg));
            break;
        }
    }

    void reportDropped() {
        uint64_t d = outbox.dropped();
        if (d == reportedDropped) return;
        warn(fmt::format("mqtt: the queue was full, {} of the oldest readings were given up\n", d - reportedDropped));
        reportedDropped = d;
        if (connected) publishNow(topics.hostDropped(), std::to_string(d), true);
    }

    // ------------------------------------------------ the thread

    void run() {
#ifndef _WIN32
        pthread_setname_np(pthread_self(), "orva-mqtt");  // to tell its share in top and the measurements
#endif
        for (;;) {
            if (hasFailed()) break;
            const bool isClosing = closing.load();
            if (isClosing && !hostOfflineQueued && connected) {
                outbox.push({.topic = topics.hostStatus(), .payload = "offline", .retain = true});
                hostOfflineQueued = true;
            }
            if (isClosing) {
                bool done = hostOfflineQueued && outbox.empty() && inflight.empty();
                if (done || Clock::now() >= closeDeadline.load()) break;
            }
            auto now = Clock::now();
            if (!connecting && now >= nextAttempt) attempt();
            if (hasFailed()) break;
            greet();
            if (connected && outbox.dropped() != reportedDropped) reportDropped();
            feed();

            PollFd fds[2] = {{wakeUp->handle(), POLLIN, 0}, {wakeUp->handle(), 0, 0}};
            int sock = api.socket(m);
            if (sock >= 0) {
                fds[1].fd = static_cast<Handle>(sock);
                fds[1].events = static_cast<short>(POLLIN | (api.want_write(m) ? POLLOUT : 0));
            }
            auto until = connecting ? now + 1s : std::max(nextAttempt, now);
            if (isClosing) until = std::min(until, closeDeadline.load());
            auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            // Asleep from here: a push now writes to the wake-up descriptor, and a
            // push just before is seen by the look at the queue.
            sleeping.store(true);
            if ((connected && !outbox.empty() && static_cast<int>(inflight.size()) < o.inflight) ||
                closing.load() != isClosing)
                waitMs = 0;
            int n = pollOn(fds, sock >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(waitMs, 0, 1000)));
            sleeping.store(false);
            if (n > 0 && (fds[0].revents & POLLIN)) wakeUp->drain();
            if (sock < 0) continue;
            int rc = MOSQ_ERR_SUCCESS;
            if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) rc = api.loop_read(m, 16);
            if (rc == MOSQ_ERR_SUCCESS && api.socket(m) >= 0 && api.want_write(m)) rc = api.loop_write(m, 16);
            if (rc == MOSQ_ERR_SUCCESS && api.socket(m) >= 0) rc = api.loop_misc(m);
            if (hasFailed()) break;
            if ((rc != MOSQ_ERR_SUCCESS || api.socket(m) < 0) && connecting) lost(rc);
            greet();
        }
        finish();
    }

    void finish() {
        size_t left = outbox.size() + inflight.size();
        if (connected) {
            api.disconnect(m);
            // Let the disconnect go out; the broker then keeps the will to itself.
            for (int i = 0; i < 10 && api.socket(m) >= 0 && api.want_write(m); ++i) api.loop_write(m, 1);
        }
        std::lock_guard lk(errM);
        undelivered = hasFailed() ? 0 : left;
    }
};

Result<std::unique_ptr<Publisher>> Publisher::start(PublisherOptions o, std::function<void(std::string)> warn) {
    auto api = mosq();
    if (!api) return wrapf(api.error(), "MQTT client library: {}", api.error());
    const Mosq& a = **api;
    if (o.password && o.broker.user.empty())
        return errorf("a password for the MQTT broker needs a user name in the address (mqtt://user@host)");
    if (!o.broker.tls && (!o.caFile.empty() || !o.certFile.empty()))
        return errorf("a CA file or a client certificate needs a TLS address (mqtts://)");
    if (o.certFile.empty() != o.keyFile.empty())
        return errorf("a client certificate needs its key, and a key its certificate");
    for (const std::string* f : {&o.caFile, &o.certFile, &o.keyFile})
        if (!f->empty())
            if (Error e = readable(*f)) return e;

    auto wakeUp = WakeUp::make();
    if (!wakeUp) return wakeUp.error();
    Event failed;
    auto impl = std::make_unique<Impl>(std::move(o), a, std::move(warn), std::move(*wakeUp), failed);
    Impl& p = *impl;
    const std::string id = clientId(p.o.host, p.o.broker.prefix);
    p.m = a.create(id.c_str(), false, &p);  // a persistent session
    if (!p.m) return errorf("cannot make an MQTT client: {}", files::errnoText(errno));
    a.int_option(p.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    a.max_inflight_messages_set(p.m, static_cast<unsigned>(p.o.inflight));
    a.connect_callback_set(p.m, [](mosquitto*, void* u, int rc) { static_cast<Impl*>(u)->onConnect(rc); });
    a.disconnect_callback_set(p.m, [](mosquitto*, void* u, int rc) { static_cast<Impl*>(u)->onDisconnect(rc); });
    a.publish_callback_set(p.m, [](mosquitto*, void* u, int mid) { static_cast<Impl*>(u)->inflight.erase(mid); });
    a.log_callback_set(p.m, [](mosquitto*, void* u, int level, const char* text) {
        static_cast<Impl*>(u)->onLog(level, text);
    });
    const std::string will = p.topics.hostStatus();
    if (int rc = a.will_set(p.m, will.c_str(), 7, "offline", 1, true); rc != MOSQ_ERR_SUCCESS)
        return errorf("MQTT last will on {}: {}", will, a.strerror(rc));
    if (!p.o.broker.user.empty()) {
        const char* pw = p.o.password ? p.o.password->c_str() : nullptr;
        if (int rc = a.username_pw_set(p.m, p.o.broker.user.c_str(), pw); rc != MOSQ_ERR_SUCCESS)
            return errorf("MQTT user name: {}", a.strerror(rc));
    }
    if (p.o.broker.tls) {
        auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
#ifdef _WIN32
        // The library asks for a CA file or folder even with a context of its
        // own: OpenSSL's folder on Windows, which only administrators can write.
        const char* systemCerts = "C:/Program Files/Common Files/SSL/certs";
        if (p.o.caFile.empty())
            if (Error e = trustWindowsStore(a, p.m)) return e;
#else
        const char* systemCerts = "/etc/ssl/certs";
        if (p.o.caFile.empty()) a.int_option(p.m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
#endif
        int rc = a.tls_set(p.m, opt(p.o.caFile), p.o.caFile.empty() ? systemCerts : nullptr, opt(p.o.certFile),
                           opt(p.o.keyFile), noPassphrase);
        if (rc != MOSQ_ERR_SUCCESS) return errorf("TLS set-up for the MQTT broker: {}", a.strerror(rc));
    }

    std::unique_ptr<Publisher> pub(new Publisher(std::move(impl)));
    pub->failed_ = failed;
    auto th = startThread("the MQTT publisher", [&p] { p.run(); });
    if (!th) return th.error();
    pub->thread_ = std::move(*th);
    return pub;
}

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Publisher::~Publisher() { (void)close(); }

void Publisher::sensorOnline(const SensorInfo& s) {
    if (impl_->o.discoveryPrefix)
        for (auto& m : discoveryMessages(s, impl_->topics, *impl_->o.discoveryPrefix, impl_->o.removeDiscovery))
            impl_->outbox.push(std::move(m));
    impl_->outbox.push({.topic = impl_->topics.status(s.serial), .payload = "online", .retain = true});
}

void Publisher::reading(uint32_t serial, std::string document) {
    impl_->outbox.push({.topic = impl_->topics.reading(serial), .payload = std::move(document), .reading = true});
}

void Publisher::sensorOffline(uint32_t serial) {
    impl_->outbox.push({.topic = impl_->topics.status(serial), .payload = "offline", .retain = true});
}

Error Publisher::error() const {
    std::lock_guard lk(impl_->errM);
    return impl_->fatal;
}

Error Publisher::close() {
    if (thread_.joinable()) {
        impl_->closeDeadline = Clock::now() + impl_->o.flushBound;
        impl_->closing = true;
        impl_->wake();
        thread_.join();
    }
    std::lock_guard lk(impl_->errM);
    if (impl_->fatal) return impl_->fatal;
    if (impl_->undelivered > 0)
        return errorf("{} messages could not be delivered to the MQTT broker before the end", impl_->undelivered);
    return {};
}

size_t Publisher::queued() const { return impl_->outbox.size(); }
uint64_t Publisher::dropped() const { return impl_->outbox.dropped(); }

}  // namespace orva::mqtt
