// values publishing to a broker: orva-sim as a process, Debian's mosquitto
// started by the test on a free loopback port, and an independent subscriber
// on libmosquitto's own client that reads what arrives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "support/eventually.h"
#include "support/mqtt_broker.h"
#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Two quick climate sensors.
const char* kTwo = R"({"sensors": [
  {"preset": "climate", "serial": 4001, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0},
  {"preset": "climate", "serial": 4002, "path": "/dev/hidraw2", "conversion_time_ms": 5, "pause_time_ms": 0}]})";

// Each sensor's documents in the order they came.
using BySerial = std::map<uint32_t, std::vector<json>>;

BySerial printed(const std::string& out) {
    BySerial m;
    for (const auto& l : lines(out)) {
        json j = json::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << l;
        if (!j.is_discarded()) m[j.value("serial", 0u)].push_back(j);
    }
    return m;
}

BySerial published(const Subscriber& s, const std::string& prefix = "orva") {
    BySerial m;
    for (const auto& r : s.messages()) {
        if (!r.topic.starts_with(prefix + "/") || !r.topic.ends_with("/reading")) continue;
        json j = json::parse(r.payload, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.payload;
        uint32_t serial = j.value("serial", 0u);
        EXPECT_EQ(r.topic, prefix + "/" + std::to_string(serial) + "/reading");
        m[serial].push_back(j);
    }
    return m;
}

size_t count(const BySerial& m) {
    size_t n = 0;
    for (const auto& [_, v] : m) n += v.size();
    return n;
}

// The same documents without the repeats a broker may deliver after it was
// killed (QoS 1 is at least once): the first of each (serial, cnt, time).
BySerial firstOfEach(const BySerial& m) {
    BySerial out;
    for (const auto& [serial, docs] : m) {
        std::set<std::pair<int, std::string>> seen;
        for (const auto& d : docs)
            if (seen.insert({d.value("cnt", -1), d.value("time", "")}).second) out[serial].push_back(d);
    }
    return out;
}

class MqttValues : public ::testing::Test {
protected:
    void SetUp() override {
        if (mosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh)";
    }
    static std::string url(const Broker& b, const std::string& rest = "") {
        return "mqtt://127.0.0.1:" + std::to_string(b.port()) + rest;
    }
    // A subscriber whose session the broker keeps while it is down.
    static void keepSession(Broker& b, const Subscriber& s) {
        ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
        ASSERT_TRUE(b.save());
    }
};

TEST_F(MqttValues, EveryReadingArrivesOnceInOrderAsOnStandardOutput) {
    Broker b;
    ASSERT_TRUE(b.start()) << b.log();
    Subscriber s(b.port(), "orva/#");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
    SimRun sim(kTwo);
    auto r = sim.run({"--exit-after", "3s", "values", "--all", "--mqtt", url(b), "--mqtt-host-id", "rack1"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto out = printed(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    ASSERT_TRUE(eventually([&] { return s.on("orva/hosts/rack1/status").size() == 2; })) << b.log();
    EXPECT_EQ(published(s), out);
    EXPECT_EQ(s.on("orva/hosts/rack1/status"), (std::vector<std::string>{"online", "offline"}));
    for (const char* serial : {"4001", "4002"})
        EXPECT_EQ(s.on(std::string("orva/") + serial + "/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(MqttValues, TheBrokerKilledMidRunLosesNothing) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "orva/#");
    keepSession(b, s);
    SimRun sim(kTwo);
    ProcessOptions o;
    o.args = {"values", "--sensor", "4001+100ms", "--sensor", "4002+100ms", "--mqtt", url(b), "--mqtt-host-id", "r"};
    o.interruptAfter = 4500ms;
    std::optional<Clock::time_point> killed;
    bool restarted = false;
    o.onOutput = [&](const ProcessResult& sofar) {
        if (!killed && countOf(sofar.out, "\n") >= 10) {
            b.kill();
            killed = Clock::now();
        } else if (killed && !restarted && Clock::now() - *killed >= 1500ms) {
            restarted = true;
            ASSERT_TRUE(b.start());
        }
    };
    auto r = sim.run(o);
    ASSERT_TRUE(restarted) << "the run ended before the broker came back";
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(has(r.err, "cannot reach the broker")) << r.err;
    auto out = printed(r.out);
    ASSERT_TRUE(eventually([&] { return count(firstOfEach(published(s))) >= count(out); })) << b.log();
    EXPECT_EQ(firstOfEach(published(s)), out);
}

TEST_F(MqttValues, ABrokerStartedLateGetsEverythingFromTheStart) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "orva/#");
    keepSession(b, s);
    b.kill();
    SimRun sim(kTwo);
    ProcessOptions o;
    o.args = {"values", "--sensor", "4001+200ms", "--sensor", "4002+200ms", "--mqtt", url(b), "--mqtt-host-id", "r"};
    o.interruptAfter = 3500ms;
    auto began = Clock::now();
    bool started = false;
    o.onOutput = [&](const ProcessResult&) {
        if (!started && Clock::now() - began >= 1500ms) {
            started = true;
            ASSERT_TRUE(b.start());
        }
    };
    auto r = sim.run(o);
    ASSERT_TRUE(started);
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto out = printed(r.out);
    ASSERT_TRUE(eventually([&] { return count(published(s)) >= count(out); })) << b.log();
    EXPECT_EQ(published(s), out);
}

TEST_F(MqttValues, StatusesFollowPlugAndUnplug) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "orva/#");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
    SimRun sim(R"({"sensors": [
      {"preset": "climate", "serial": 4101, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0}],
      "timeline": [{"at_ms": 1200, "event": "unplug", "path": "/dev/hidraw1"},
                   {"at_ms": 2400, "event": "plug", "path": "/dev/hidraw1"}]})");
    auto r = sim.run({"--exit-after", "4s", "values", "--all", "--no-stdout", "--mqtt", url(b), "--mqtt-host-id", "r"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(eventually([&] { return s.on("orva/hosts/r/status").size() == 2; }));
    EXPECT_EQ(s.on("orva/4101/status"), (std::vector<std::string>{"online", "offline", "online", "offline"}));
    EXPECT_FALSE(s.on("orva/4101/reading").empty());
}

TEST_F(MqttValues, TheLastWillSaysOfflineWhenTheProgramIsKilled) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "orva/hosts/#");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
    SimRun sim(kTwo);
    auto r = sim.shell("\"$ORVA_SIM\" values --all --mqtt " + url(b) +
                       " --mqtt-host-id r > out.txt & pid=$!; "
                       "for i in $(seq 100); do [ -s out.txt ] && break; sleep 0.1; done; kill -9 $pid; wait $pid; true");
    ASSERT_TRUE(r.exited(0)) << r.err;
    ASSERT_TRUE(eventually([&] { return s.on("orva/hosts/r/status").size() == 2; })) << b.log();
    EXPECT_EQ(s.on("orva/hosts/r/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(MqttValues, TlsVerifiesTheBrokerAgainstTheGivenCa) {
    SimRun sim(kTwo);
    const std::string d = sim.dir().string();
    // A CA of the test, the broker's certificate for 127.0.0.1 signed by it, and another CA.
    std::string script = "cd '" + d + "' && set -e; "
        "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=$ca -keyout $ca.key -out $ca.pem 2>/dev/null; done; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=broker -keyout broker.key "
        "-out broker.csr 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext; "
        "openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out broker.pem 2>/dev/null; chmod 644 *.key";
    ASSERT_TRUE(sim.shell(script).exited(0));
    Broker b("cafile " + d + "/ca.pem\ncertfile " + d + "/broker.pem\nkeyfile " + d + "/broker.key");
    ASSERT_TRUE(b.start()) << b.log();
    Subscriber s(b.plainPort(), "orva/#");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); })) << b.log();
    const std::string tls = "mqtts://127.0.0.1:" + std::to_string(b.port());

    auto ok = sim.run({"--exit-after", "2s", "values", "--all", "--mqtt", tls, "--mqtt-ca-file", d + "/ca.pem"});
    ASSERT_TRUE(ok.exited(0)) << ok.err;
    ASSERT_TRUE(eventually([&] { return count(published(s)) >= count(printed(ok.out)); }));
    EXPECT_EQ(published(s), printed(ok.out));

    // A broker the given CA did not sign: refused at once, not tried forever.
    auto wrong = sim.run({"values", "--all", "--mqtt", tls, "--mqtt-ca-file", d + "/other.pem"});
    EXPECT_TRUE(wrong.exited(1)) << wrong.err;
    EXPECT_TRUE(has(wrong.err, "TLS with the MQTT broker 127.0.0.1:" + std::to_string(b.port()) + " failed")) << wrong.err;
    EXPECT_TRUE(has(wrong.err, "certificate verify failed")) << wrong.err;
}

TEST_F(MqttValues, PasswordFromAFileAndRefusedCredentials) {
    SimRun sim(kTwo);
    const std::string d = sim.dir().string();
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + d + "/passwd plant 'p4ss w0rd' >/dev/null 2>&1").c_str()), 0);
    std::ofstream(d + "/right") << "p4ss w0rd\n";
    std::ofstream(d + "/wrong") << "guess\n";
    Broker b("password_file " + d + "/passwd");
    ASSERT_TRUE(b.start()) << b.log();
    Subscriber s(b.port(), "orva/#", "orva-test-subscriber", "plant", "p4ss w0rd");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
    const std::string plant = "mqtt://plant@127.0.0.1:" + std::to_string(b.port());

    auto ok = sim.run({"--exit-after", "2s", "values", "--all", "--mqtt", plant, "--mqtt-password-file", d + "/right"});
    ASSERT_TRUE(ok.exited(0)) << ok.err;
    ASSERT_TRUE(eventually([&] { return count(published(s)) >= count(printed(ok.out)); }));
    EXPECT_GT(count(published(s)), 0u);

    // The same from the environment.
    ProcessOptions env;
    env.args = {"--exit-after", "1s", "values", "--all", "--no-stdout", "--mqtt", plant};
    env.env["ORVA_MQTT_PASSWORD"] = std::string("p4ss w0rd");
    EXPECT_TRUE(sim.run(env).exited(0));

    auto refused = sim.run({"values", "--all", "--mqtt", plant, "--mqtt-password-file", d + "/wrong"});
    EXPECT_TRUE(refused.exited(1)) << refused.err;
    EXPECT_TRUE(has(refused.err, "refused the connection")) << refused.err;
    EXPECT_FALSE(has(refused.err, "guess")) << refused.err;

    // A password in the address is refused before anything is sent, and not repeated.
    auto inUrl = sim.run({"values", "--all", "--mqtt", "mqtt://plant:guess@127.0.0.1:" + std::to_string(b.port())});
    EXPECT_TRUE(inUrl.exited(1)) << inUrl.err;
    EXPECT_TRUE(has(inUrl.err, "a password does not belong in the address")) << inUrl.err;
    EXPECT_FALSE(has(inUrl.err, "guess")) << inUrl.err;
}

TEST_F(MqttValues, TwoHostsPublishToOneBrokerEachUnderItsOwnStatus) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "plant/#");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
    SimRun east(R"({"sensors": [{"preset": "climate", "serial": 5001, "path": "/dev/hidraw1"}]})");
    SimRun west(R"({"sensors": [{"preset": "vibration", "serial": 6001, "path": "/dev/hidraw1"},
                                {"preset": "climate", "serial": 6002, "path": "/dev/hidraw2"}]})");
    auto run = [&](const SimRun& sim, const char* host) {
        return sim.run({"--exit-after", "3s", "values", "--all", "--mqtt", url(b, "/plant"), "--mqtt-host-id", host});
    };
    auto e = std::async(std::launch::async, run, std::cref(east), "east");
    auto w = std::async(std::launch::async, run, std::cref(west), "west");
    auto re = e.get(), rw = w.get();
    ASSERT_TRUE(re.exited(0)) << re.err;
    ASSERT_TRUE(rw.exited(0)) << rw.err;
    for (const char* host : {"east", "west"})
        ASSERT_TRUE(eventually([&] { return s.on(std::string("plant/hosts/") + host + "/status").size() == 2; }));
    BySerial all = printed(re.out);
    all.merge(printed(rw.out));
    EXPECT_EQ(published(s, "plant"), all);
    EXPECT_EQ(s.on("plant/hosts/east/status"), (std::vector<std::string>{"online", "offline"}));
    EXPECT_EQ(s.on("plant/hosts/west/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(MqttValues, HomeAssistantDiscoveryAnnouncesEveryChannelAndTakesItAway) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "homeassistant/#");
    ASSERT_TRUE(eventually([&] { return s.subscribed(); }));
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 4201, "path": "/dev/hidraw1"}]})");
    auto info = sim.run({"--serial", "4201", "info", "--format", "json"});
    ASSERT_TRUE(info.exited(0)) << info.err;
    auto r = sim.run({"--exit-after", "2s", "values", "--all", "--mqtt", url(b), "--mqtt-host-id", "r",
                      "--mqtt-discovery"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    const auto reading = printed(r.out).at(4201).at(0);
    const size_t n = reading.at("values").size();
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(eventually([&] { return s.messages().size() >= n; }));
    for (size_t i = 0; i < n; ++i) {
        const std::string id = "orva_4201_" + std::to_string(i + 1);
        auto docs = s.on("homeassistant/sensor/" + id + "/config");
        ASSERT_EQ(docs.size(), 1u) << id;
        json d = json::parse(docs[0]);
        // What Home Assistant's MQTT sensor needs, and what ties it to the device.
        EXPECT_EQ(d.at("state_topic"), "orva/4201/reading");
        EXPECT_EQ(d.at("unique_id"), id);
        EXPECT_EQ(d.at("name"), reading.at("values")[i].at("name"));
        if (reading.at("values")[i].contains("unit")) {
            EXPECT_EQ(d.at("unit_of_measurement"), reading.at("values")[i].at("unit"));
        }
        EXPECT_EQ(d.at("value_template"), "{{ value_json['values'][" + std::to_string(i) + "]['value'] }}");
        EXPECT_EQ(d.at("availability"), (json::array({{{"topic", "orva/4201/status"}}, {{"topic", "orva/hosts/r/status"}}})));
        const json& dev = d.at("device");
        EXPECT_EQ(dev.at("identifiers"), json::array({"orva_4201"}));
        EXPECT_EQ(dev.at("serial_number"), "4201");
        EXPECT_EQ(dev.at("manufacturer"), "Tarnik");
        EXPECT_FALSE(dev.at("name").get<std::string>().empty());
        EXPECT_FALSE(dev.at("sw_version").get<std::string>().empty());
    }
    auto gone = sim.run({"--exit-after", "1s", "values", "--all", "--no-stdout", "--mqtt", url(b), "--mqtt-host-id", "r",
                         "--mqtt-discovery=homeassistant", "--mqtt-discovery-remove"});
    ASSERT_TRUE(gone.exited(0)) << gone.err;
    ASSERT_TRUE(eventually([&] { return s.on("homeassistant/sensor/orva_4201_1/config").size() == 2; }));
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(s.on("homeassistant/sensor/orva_4201_" + std::to_string(i + 1) + "/config").back(), "");
}

TEST_F(MqttValues, MqttCompanionsNeedTheBroker) {
    SimRun sim(kTwo);
    auto r = sim.run({"values", "--all", "--mqtt-discovery"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_TRUE(has(r.err, "--mqtt-discovery needs --mqtt")) << r.err;
}

}  // namespace
}  // namespace orva::test
