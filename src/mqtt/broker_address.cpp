// The broker's address: scheme, user, host, port and topic prefix.
#include "mqtt/broker_address.h"

#include "base/text.h"

namespace orva::mqtt {

namespace {

// Topic levels may not hold the wildcards, and a prefix is no place for empty
// levels or a leading "$" (the broker's own topics).
Error checkPrefix(std::string_view p) {
    if (p.empty()) return errorf("the topic prefix is empty");
    if (p.find_first_of("+#") != std::string_view::npos) return errorf("the topic prefix \"{}\" holds a wildcard (+ or #)", p);
    if (p.front() == '$') return errorf("the topic prefix \"{}\" starts with $, which the broker keeps for itself", p);
    if (p.find("//") != std::string_view::npos || p.back() == '/')
        return errorf("the topic prefix \"{}\" has an empty level", p);
    // Read as unsigned, bytes of UTF-8 text from 0x80 up pass; as signed char they could be
    // negative and count as below 0x20.
    for (unsigned char ch : p)
        if (ch < 0x20 || ch == 0x7f) return errorf("the topic prefix holds a control character");
    return {};
}

// The address as a message may show it: a password in it is left out.
std::string shown(std::string_view url) {
    auto start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    auto at = url.find('@', start);
    auto slash = url.find('/', start);
    // An @ after the first slash belongs to the topic prefix and not to a user part, so there is
    // no password to hide.
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::string(url);
    auto colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon)) + ":***" + std::string(url.substr(at));
}

}  // namespace

Result<BrokerAddress> parseBrokerAddress(std::string_view url) {
    auto bad = [&](std::string_view why) { return errorf("invalid MQTT address \"{}\": {}", shown(url), why); };
    BrokerAddress a;
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        a.tls = true;
        // Set before the port is read, so that a port written in the address replaces it.
        a.port = 8883;
        rest = url.substr(8);
    } else {
        return bad("it must start with mqtt:// or mqtts://");
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    // The authority is shorter only when a slash was found; the + 1 skips that slash. Without one
    // the default prefix stays.
    if (authority.size() < rest.size()) {
        std::string_view prefix = rest.substr(authority.size() + 1);
        if (Error e = checkPrefix(prefix)) return bad(e.message());
        a.prefix = std::string(prefix);
    }
    // The last @ ends the user name, so the name may hold an @ itself: a@b@host gives user a@b.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        if (user.find(':') != std::string_view::npos)
            return bad("a password does not belong in the address (others see it in the process list); "
                       "give it with --mqtt-password-file or ORVA_MQTT_PASSWORD");
        if (user.empty()) return bad("the user name before @ is empty");
        a.user = std::string(user);
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {  // [::1]:1883
        auto close = host.find(']');
        if (close == std::string_view::npos) return bad("an IPv6 address lacks its closing ]");
        // For [::1]:1883 the bracket closes at index 4, so the host is ::1 and :1883 is left for
        // the port.
        a.host = std::string(host.substr(1, close - 1));
        host = host.substr(close + 1);
        if (!host.empty() && !host.starts_with(':')) return bad("unexpected text after the IPv6 address");
    } else {
        // An IPv6 address without brackets is cut at its first colon, so ::1 ends as a missing
        // host.
        auto colon = host.find(':');
        a.host = std::string(host.substr(0, colon));
        host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    if (a.host.empty()) return bad("the host is missing");
    // Both branches leave either nothing or text that starts with the colon, which substr(1)
    // drops.
    if (!host.empty()) {
        auto port = text::parseUint(host.substr(1));
        if (!port || *port == 0 || *port > 65535) return bad("the port must be a number from 1 to 65535");
        a.port = static_cast<uint16_t>(*port);
    }
    return a;
}

}  // namespace orva::mqtt
