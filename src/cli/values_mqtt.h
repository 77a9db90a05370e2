// The values command's link to an MQTT broker: the publisher made from the
// command's options, fed with each sensor's readings and its coming and going.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/command.h"
#include "cli/output.h"
#include "device/orva_device.h"
#include "mqtt/publisher.h"

namespace orva::cli {

class ValuesMqtt : public ReadingSink {
public:
    // The publisher for --mqtt and its companions; none without --mqtt.
    static Result<std::unique_ptr<ValuesMqtt>> fromOptions(const Command& c);

    void reading(uint32_t serial, std::string document) override { pub_->reading(serial, std::move(document)); }
    void online(const device::OrvaDevice& dev);
    void offline(uint32_t serial) { pub_->sensorOffline(serial); }

    // Fires when the broker refused the program for good.
    const Event& failed() const { return pub_->failed(); }
    // Sends what is left, sets the statuses offline, disconnects.
    Error close() { return pub_->close(); }

private:
    explicit ValuesMqtt(std::unique_ptr<mqtt::Publisher> p) : pub_(std::move(p)) {}
    std::unique_ptr<mqtt::Publisher> pub_;
};

}  // namespace orva::cli
