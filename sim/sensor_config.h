// What a simulated sensor is made as: its channels, timings, firmware and records, the
// checks a configuration must pass, the ready-made sensors and the records it leaves the factory with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/clock.h"

namespace orva::sim {

// Ticks of the sensor's clock per second.
inline constexpr uint32_t kTicksPerSecond = 32768;
// Largest payload of one packet in a 64-byte report.
inline constexpr size_t kMaxPayload = 60;
// Bytes of an object sent per part of a multi-part read.
inline constexpr size_t kChunkSize = 56;
// Most channels a sensor can have: one ReadNewData block must fit in a packet.
inline constexpr size_t kMaxChannels = 13;

// One measuring channel and the quantity it sees.
struct ChannelConfig {
    std::string name;    // "Temperature"
    std::string symbol;  // "T"
    std::string unit;    // "°C"
    uint8_t digits = 2;  // display accuracy: digits (0..7) and mode (0..3)
    uint8_t mode = 1;
    // The quantity: base + amplitude * sin(2 pi t / period) + a slow random walk
    // (drift per square root of a second, pulled back over about a minute) +
    // white measurement noise.
    double base = 0;
    double amplitude = 0;
    double period = 600;  // seconds
    double drift = 0;
    double noise = 0;
};

// Firmware identification as the description reports it.
struct FirmwareConfig {
    uint16_t swNumber = 0x0301;
    uint16_t swMajor = 1;
    uint16_t swMinor = 4;
    std::string desc = "release";
    uint16_t printNumber = 212;
    uint8_t hwConfig = 1;
    uint16_t prodData = 0x2409;
    uint16_t blSwNumber = 0x0300;
    uint16_t blMajor = 1;
    uint16_t blMinor = 2;
    std::string blDesc = "boot";
};

// The bootloader's part of a sensor's configuration.
struct BootloaderConfig {
    std::string product = "Qz7 Bootloader";  // HID product string in the bootloader
    // The bootloader is writing flash after this many image chunks: it answers
    // "Ok_Wait" to the chunk (taken all the same). 0: never.
    size_t waitEvery = 50;
    // Time the end of a transfer and the apply take ("Not ready" until then).
    Duration busy = std::chrono::milliseconds(60);
    size_t maxImage = 1u << 20;  // flash for the application
    bool startInBootloader = false;  // the first start is in the bootloader
    bool applicationErased = false;  // no application in flash at the first start
    // The cable is pulled once the image transfer has this many bytes (the sensor
    // leaves the bus for the rest of the simulation).
    std::optional<size_t> unplugAtImageByte;
};

struct SensorConfig {
    uint32_t serial = 100001;
    std::string model = "Orva Sensor";  // capabilities name
    std::string manufacturer = "Tarnik";
    std::string product = "Qz7";  // HID product string of the application
    FirmwareConfig firmware;
    BootloaderConfig bootloader;
    std::optional<std::array<uint8_t, 12>> uid;  // 96-bit unique id, most significant first; derived from the serial when unset
    std::vector<ChannelConfig> channels;
    uint16_t leadTimeMs = 10;
    uint16_t conversionTimeMs = 100;
    uint16_t pauseTimeMs = 0;
    float idleCurrent = 0.0021f;
    float cycleCurrentWarm = 0.012f;
    float cycleCurrentCold = 0.015f;
    // Autonomous (fast) mode: samples per second; none = no capabilities extension.
    std::optional<float> sampleRate;
    size_t bufferSamples = 2048;  // autonomous-mode buffer
    Duration warmup = std::chrono::milliseconds(30);  // from power-up to "Ready"
    size_t eventCapacity = 64;                         // event buffer; the oldest events go first
    size_t eventsPerPage = 0;                          // events per Status answer; 0 = as many as fit
    uint8_t protocolVersion = 2;
    uint8_t address = 1;
    uint64_t seed = 1;  // value generator
    // Restart after a Reset request: off the bus this long after the answer, then down this long.
    Duration restartOff = std::chrono::milliseconds(20);
    Duration restartDown = std::chrono::milliseconds(300);
    // Configuration records as they left the factory: none means one that
    // describes the channels. Records written by the host are stored and take
    // their place, as do the lock hashes that came with them.
    std::optional<std::vector<uint8_t>> userRecord;
    std::optional<std::vector<uint8_t>> calibrationRecord;
    std::string userLockPassword;         // empty: the user configuration is not locked
    std::string calibrationLockPassword;  // empty: the calibration configuration is not locked
    // From the last piece of a written record to its being stored ("NotReady" until then).
    Duration configStoreTime = std::chrono::milliseconds(250);
    std::string stateDir;            // where the sensor keeps its non-volatile state; empty = nowhere
    std::shared_ptr<SimClock> clock;  // none = the steady clock
    // The sensor sat on the bus before the simulation began and kept its power:
    // its first power-up goes on from the stored state when that says it was
    // running (its clock moved on by the wall time since, no power-up events, no
    // warm-up). Without stored state, or stored as switched off, it powers up.
    bool poweredAllAlong = false;
    // Events in the same tick of the sensor's clock share its stamp, as the
    // firmware stamps them. Off: each stamp is moved past the one before, so that
    // stamps are unique and a host paging by stamp misses none.
    bool equalStamps = false;
};


// Checks a configuration against what the protocol can carry.
Error validate(const SensorConfig& cfg);

// Ready-made sensors: three climate channels in triggered mode, and a
// four-channel vibration sensor with a 1000 Hz autonomous mode.
SensorConfig climateSensor(uint32_t serial);
SensorConfig vibrationSensor(uint32_t serial);

// The configuration records a sensor leaves the factory with: the configuration's
// own when it names them, else records that describe its channels.
std::vector<uint8_t> factoryUserRecord(const SensorConfig& cfg);
std::vector<uint8_t> factoryCalibrationRecord(const SensorConfig& cfg);

}  // namespace orva::sim
