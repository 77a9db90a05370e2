// A private MQTT broker for tests: Debian's mosquitto on a free loopback port
// with its own configuration and persistence in a temporary folder, and an
// independent subscriber on libmosquitto's own client that collects what
// arrives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace orva::test {

// The broker program, or empty when mosquitto is not installed.
std::string mosquittoProgram();

class Broker {
public:
    // `listener` is added to the listener line's options (certificates,
    // passwords); empty: plain MQTT, anonymous clients allowed. `last` goes at
    // the end and overrides the settings before it. By default the broker
    // saves its state at every change, so that a kill loses nothing it
    // acknowledged; that costs it most of its time under a heavy flow.
    explicit Broker(std::string listenerConfig = "", std::string last = "");
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the broker (again, with what it saved) and waits until it takes
    // connections; false when it does not come up.
    bool start();
    // A second listener without TLS, for the subscriber beside a TLS listener.
    int plainPort() const { return plainPort_; }
    // SIGKILL: no goodbye, nothing saved beyond what is on disk already.
    void kill();
    // Writes the persistence database now (SIGUSR1) and waits for it.
    bool save();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string log() const;

private:
    std::filesystem::path dir_;
    int port_ = 0;
    int plainPort_ = 0;
    pid_t pid_ = -1;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::system_clock::time_point arrived;
};

// Subscribes with QoS 1 in a persistent session (the same id finds its
// session again) and keeps every message in arrival order.
class Subscriber {
public:
    Subscriber(int port, std::string topic, std::string id = "orva-test-subscriber", std::string user = "",
               std::string password = "");
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Whether the subscription is in place (after a reconnect too).
    bool subscribed() const;
    std::vector<Received> messages() const;
    // The payloads that arrived on `topic`.
    std::vector<std::string> on(const std::string& topic) const;

private:
    static void onConnect(mosquitto* m, void* self, int rc, int flags);
    static void onMessage(mosquitto* m, void* self, const mosquitto_message* msg);
    static void onSubscribe(mosquitto* m, void* self, int mid, int n, const int* granted);

    std::string topic_;
    mosquitto* m_ = nullptr;
    mutable std::mutex mu_;
    bool subscribed_ = false;
    std::vector<Received> got_;
};

}  // namespace orva::test
