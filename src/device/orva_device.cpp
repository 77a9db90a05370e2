// The device object and its accessors.
#include "device/orva_device.h"

#include <fmt/format.h>

#include "device/fast_mode.h"
#include "device/value_format.h"

namespace orva::device {

// Identifies a sensor over the bus once, then answers questions about its channels, timing and
// version from the stored result. The requests build on each other: discovery yields the class
// number and protocol version, and the class number selects the capabilities to read. The
// accessors share the optional capabilities and description, and fall back to empty, zero or
// placeholder values when these are absent, as the capabilities are for a bootloader.
Result<std::shared_ptr<OrvaDevice>> CreateOrvaDevice(std::shared_ptr<protocol::Orvabus> bus) {
    auto dev = std::make_shared<OrvaDevice>(bus);
    auto disc = bus->Discover();
    if (!disc) return wrap(disc.error(), "discover");
    dev->Serial = disc->Serial & 0x7FFFFFFFu;
    dev->CapClassNb = disc->Class;
    // The version found by discovery is set before the description and capabilities are requested
    // over the same bus object.
    bus->SetProtoVersion(disc->Version);

    auto desc = bus->Description();
    if (!desc) return wrap(desc.error(), "description");
    dev->Description = std::move(*desc);
    if (dev->IsBootloader()) return dev;

    auto cap = bus->CapabilitiesClass(dev->CapClassNb);
    if (!cap) return wrap(cap.error(), "capabilities class");
    // An answer for another class, or one without class 2 data, is no error: the device comes back
    // with no capabilities, an empty name and 0 channels.
    if (cap->Class == dev->CapClassNb && cap->GetCapabilitiesClass2()) {
        const auto* c2 = cap->GetCapabilitiesClass2();
        if (c2->Extension != 0) {
            auto ext = bus->CapabilitiesClassExtension(c2->Extension);
            if (!ext) return wrap(ext.error(), "capabilities class extension");
            cap->ExtClass = std::move(*ext);
        }
        // c2 was obtained from cap, so its fields are copied before cap is moved into the device.
        dev->Name = c2->Name;
        dev->NbChannels = c2->NumberOfChannels;
        dev->CapClass = std::move(*cap);
    }
    return dev;
}

std::string OrvaDevice::SwVersString() const {
    if (!Description) return "v0.0 ()";
    return fmt::format("v{}.{} ({})", Description->SwMajor, Description->SwMinor, Description->SwDesc);
}

std::vector<uint8_t> OrvaDevice::CapClassHash() const { return CapClass ? CapClass->Hash : std::vector<uint8_t>{}; }

// The pointer refers into CapClass and holds only while that stays unchanged; null means an
// unknown channel or no class 2 data.
const protocol::CapabilitiesClass2Channel* OrvaDevice::channel(uint8_t ch) const {
    if (!CapClass || CapClass->Class != 2 || !CapClass->GetCapabilitiesClass2()) return nullptr;
    const auto& chans = CapClass->GetCapabilitiesClass2()->Channels;
    auto it = chans.find(ch);
    return it == chans.end() ? nullptr : &it->second;
}

std::string OrvaDevice::ChName(uint8_t ch) const {
    const auto* c = channel(ch);
    return c ? c->Name : std::string();
}
std::string OrvaDevice::ChSymbol(uint8_t ch) const {
    const auto* c = channel(ch);
    return c ? c->Symbol : std::string();
}
std::string OrvaDevice::ChUnit(uint8_t ch) const {
    const auto* c = channel(ch);
    return c ? c->Unit : std::string();
}
std::string OrvaDevice::ChFmt(uint8_t ch) const {
    const auto* c = channel(ch);
    return c ? c->DisplayAccuracy.Fmt : std::string();
}

std::string OrvaDevice::FmtChValue(uint8_t ch, float v) const {
    if (!CapClass) return {};
    if (const auto* c = channel(ch)) return formatWithDisplayFormat(c->DisplayAccuracy.Fmt, v);
    return formatShortestG(v);
}

std::chrono::nanoseconds OrvaDevice::ConversionTime() const {
    if (!CapClass || CapClass->Class != 2 || !CapClass->GetCapabilitiesClass2()) return {};
    return std::chrono::milliseconds(CapClass->GetCapabilitiesClass2()->ConversionTime);
}

std::chrono::nanoseconds OrvaDevice::PauseTime() const {
    if (!CapClass || CapClass->Class != 2 || !CapClass->GetCapabilitiesClass2()) return {};
    return std::chrono::milliseconds(CapClass->GetCapabilitiesClass2()->PauseTime);
}

std::string OrvaDevice::CapabilitiesAsJson() const {
    if (!CapClass) return {};
    json::Json j = *CapClass;
    return json::dump(j);
}

// The flag tells a sensor without a rate from one that reports 0; a rate needs class 2
// capabilities with a class 1 extension.
std::pair<float, bool> OrvaDevice::AutonomousModeSampleRate() const {
    if (!CapClass || CapClass->Class != 2 || !CapClass->GetCapabilitiesClass2() || !CapClass->ExtClass)
        return {0.0f, false};
    if (CapClass->ExtClass->Class != 1) return {0.0f, false};
    const auto* e1 = CapClass->ExtClass->GetExtension1();
    if (!e1) return {0.0f, false};
    return {e1->SampleRate, true};
}

// The result keeps a plain pointer to this device, which must therefore outlive it.
std::unique_ptr<FastMode> OrvaDevice::NewFastMode() { return std::make_unique<FastMode>(this); }

std::chrono::nanoseconds samplePeriod(float rate) {
    // A rate of 4 gives 250000000 ns; a rate of 3 gives 333333344, the nearest 32-bit float to a
    // third of a second.
    float ns = 1e9f / rate;
    // The negated test also catches NaN, and the upper bound keeps the cast within int64_t; a rate
    // of 0 divides to infinity and ends up as one second.
    if (!(ns > 0) || ns > 9.2e18f) return std::chrono::seconds(1);  // a rate of 0 or less has no period
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void to_json(json::Json& j, const OrvaDevice& d) {
    j = json::Json::object();
    j["serial"] = d.Serial;
    j["cap_class_nb"] = d.CapClassNb;
    j["name"] = d.Name;
    j["nb_channels"] = d.NbChannels;
    if (d.CapClass) j["cap_class"] = *d.CapClass;
    if (d.Description) j["description"] = *d.Description;
}

}  // namespace orva::device
