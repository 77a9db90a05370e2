// Readings published to an MQTT broker. The values command hands each reading
// and each sensor's coming and going to a Publisher; one thread of its own
// talks to the broker, reconnects with back-off and keeps what could not be
// sent yet in a bounded queue (outbox.h), in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "mqtt/broker_address.h"
#include "mqtt/discovery.h"

namespace orva::mqtt {

// Readings the queue holds by default: ten minutes of 64 sensors at ten
// readings a second.
inline constexpr size_t kDefaultQueueBound = 400000;

struct PublisherOptions {
    BrokerAddress broker;
    std::optional<std::string> password;  // never logged or shown
    std::string caFile;                   // empty: the system's certificate authorities
    std::string certFile, keyFile;        // the client's own certificate, when the broker asks for one
    std::string host;                     // this host's name in the topics and the client id
    size_t queueBound = kDefaultQueueBound;
    std::optional<std::string> discoveryPrefix;  // Home Assistant discovery, when set
    bool removeDiscovery = false;                // publish empty configs instead, taking them away
    // How long close() waits for the broker to take what is queued.
    std::chrono::milliseconds flushBound{5000};
    // Back-off between connection attempts: from the first, doubling up to the last.
    std::chrono::milliseconds retryFirst{250}, retryMost{8000};
    // Messages handed to the broker and not yet acknowledged, at most.
    int inflight = 100;
};

class Publisher {
public:
    // Checks the options, loads the MQTT library and starts the thread that
    // connects. `warn` gets the lines meant for the user (a queue that
    // overflowed, a broker that cannot be reached); it is called from that
    // thread.
    static Result<std::unique_ptr<Publisher>> start(PublisherOptions o, std::function<void(std::string)> warn);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // A sensor is served: its status goes online (with discovery, its config first).
    void sensorOnline(const SensorInfo& s);
    // One reading's JSON document.
    void reading(uint32_t serial, std::string document);
    // A sensor is no longer served (unplugged, or the run ends).
    void sensorOffline(uint32_t serial);

    // Fires when the broker refused this client for good (credentials, a
    // certificate that does not verify); error() then says why.
    const Event& failed() const { return failed_; }
    Error error() const;

    // Sends what is queued (waiting at most the flush bound), sets the host's
    // status offline and disconnects; joins the thread. The result names
    // messages that could not be delivered, or the refusal.
    Error close();

    // Counters, for the user and for tests.
    size_t queued() const;
    uint64_t dropped() const;

private:
    struct Impl;
    explicit Publisher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    Event failed_;
    std::thread thread_;
};

// The client id for a host and prefix: the same on every run, so that the
// broker keeps the session (and the acknowledged-once messages) across
// reconnects and restarts.
std::string clientId(const std::string& host, const std::string& prefix);

// This machine's host name, as a topic level (no "/", "+" or "#").
std::string hostTopicName(std::string name);

}  // namespace orva::mqtt
