// Where readings are published: the broker's address as the user writes it,
// mqtt://[user@]host[:port][/topic-prefix] or mqtts://... for TLS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orva::mqtt {

struct BrokerAddress {
    bool tls = false;
    std::string user;  // empty: no user name
    std::string host;
    uint16_t port = 1883;
    std::string prefix = "orva";  // the first levels of every topic
};

// Reads an address. A password in it is refused: it would show in the process
// list; it comes from a file or the environment instead.
Result<BrokerAddress> parseBrokerAddress(std::string_view url);

}  // namespace orva::mqtt
