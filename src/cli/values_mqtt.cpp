// The values command's MQTT options and the sensors' identities for the broker.
#include "cli/values_mqtt.h"

#ifdef _WIN32
#include <windows.h>

#include "base/text.h"
#else
#include <unistd.h>
#endif

#include <cstdlib>

#include "base/files.h"

// Messages and options name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::cli {

namespace {

// The password: from the file, else from the environment; a trailing line end
// of the file is not part of it.
Result<std::optional<std::string>> password(const Command& c) {
    // A file that is named but cannot be read is an error; the environment is tried only when no
    // file is named.
    if (std::string f = c.Path("mqtt-password-file"); !f.empty()) {
        auto pw = files::readFile(f, {4096, "a password file"});
        if (!pw) return pw.error();
        while (!pw->empty() && (pw->back() == '\n' || pw->back() == '\r')) pw->pop_back();
        // An empty file gives an empty password, which differs from the nullopt returned when
        // there is none.
        return std::optional<std::string>(std::move(*pw));
    }
    // An empty variable counts as unset.
    if (const char* env = std::getenv("ORVA_MQTT_PASSWORD"); env && *env) return std::optional<std::string>(env);
    return std::optional<std::string>();
}

std::string machineName() {
#ifdef _WIN32
    wchar_t buf[256] = {};
    DWORD n = 255;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "unknown";
    // On success n is the length without the terminating zero, so buf + n is the end of the name.
    return text::fromUtf16(std::u16string(buf, buf + n));
#else
    char buf[256] = {};
    // One byte is held back, so the zeroed array stays terminated even when a long name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return buf;
#endif
}

}  // namespace

// Every option is checked before the publisher starts, so a rejected option leaves nothing
// running.
Result<std::unique_ptr<ValuesMqtt>> ValuesMqtt::fromOptions(const Command& c) {
    const std::string url = c.String("mqtt");
    if (url.empty()) {
        // Without a broker these options would have no effect, so they are refused instead of
        // silently ignored.
        for (const char* o : {"mqtt-password-file", "mqtt-ca-file", "mqtt-cert", "mqtt-key", "mqtt-host-id",
                              "mqtt-queue", "mqtt-discovery", "mqtt-discovery-remove", "no-stdout"})
            if (c.IsSet(o)) return errorf("--{} needs --mqtt", o);
        return std::unique_ptr<ValuesMqtt>();
    }
    auto addr = mqtt::parseBrokerAddress(url);
    if (!addr) return addr.error();
    mqtt::PublisherOptions o{.broker = *addr};
    auto pw = password(c);
    if (!pw) return pw.error();
    o.password = std::move(*pw);
    o.caFile = c.Path("mqtt-ca-file");
    o.certFile = c.Path("mqtt-cert");
    o.keyFile = c.Path("mqtt-key");
    // IsSet tells an explicitly empty id from a missing one: the empty id reaches the error below,
    // the missing one is replaced by the machine's name.
    std::string host = c.IsSet("mqtt-host-id") ? c.String("mqtt-host-id") : machineName();
    if (host.empty()) return errorf("--mqtt-host-id is empty");
    o.host = mqtt::hostTopicName(host);
    uint64_t bound = c.Uint("mqtt-queue");
    if (bound == 0) return errorf("--mqtt-queue must hold at least one reading");
    o.queueBound = static_cast<size_t>(bound);
    // Removal needs the prefix too, so --mqtt-discovery-remove alone takes the default one. With
    // neither option discoveryPrefix is left untouched.
    if (c.IsSet("mqtt-discovery") || c.Bool("mqtt-discovery-remove")) {
        std::string prefix = c.IsSet("mqtt-discovery") ? c.String("mqtt-discovery") : "homeassistant";
        // "+" and "#" are MQTT wildcards, which a topic being published to may not contain.
        if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos)
            return errorf("invalid discovery prefix \"{}\"", prefix);
        o.discoveryPrefix = prefix;
        o.removeDiscovery = c.Bool("mqtt-discovery-remove");
    }
    const Platform& p = c.platform();
    // The callback keeps the platform by reference, so the platform must outlive the publisher.
    auto pub = mqtt::Publisher::start(std::move(o), [&p](std::string line) { writeErr(p, line); });
    if (!pub) return pub.error();
    return std::unique_ptr<ValuesMqtt>(new ValuesMqtt(std::move(*pub)));
}

void ValuesMqtt::online(const device::OrvaDevice& dev) {
    mqtt::SensorInfo s{.serial = dev.Serial, .name = dev.Name, .firmware = dev.SwVersString()};
    // Channels are added in index order, so a channel's position in the list is its number on the
    // device.
    for (uint8_t ch = 0; ch < dev.NbChannels; ++ch) s.channels.push_back({dev.ChName(ch), dev.ChSymbol(ch), dev.ChUnit(ch)});
    pub_->sensorOnline(s);
}

}  // namespace orva::cli
