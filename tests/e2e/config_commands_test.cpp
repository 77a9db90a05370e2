// The config and signature commands as processes against simulated sensors, across
// separate runs that share one state directory.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The climate sensor answers quickly and stores a written record in 50 ms; a
// second climate sensor with other firmware.
const char* kSensors = R"({"sensors": [
  {"preset": "climate", "serial": 4001, "path": "/dev/hidraw1", "config_store_ms": 50},
  {"preset": "climate", "serial": 4002, "path": "/dev/hidraw2", "firmware": {"sw_number": 999}, "config_store_ms": 50}
]})";

const char* kLocked = R"({"sensors": [
  {"preset": "climate", "serial": 4001, "path": "/dev/hidraw1", "user_lock_password": "secret", "config_store_ms": 50}
]})";

ProcessResult withStdin(const SimRun& sim, std::vector<std::string> args, std::string in) {
    ProcessOptions o;
    o.args = std::move(args);
    o.stdinData = std::move(in);
    return sim.run(std::move(o));
}

TEST(ConfigUser, ReadThenWriteTheSameDocumentAcrossRuns) {
    SimRun sim(kSensors);
    const std::string file = (sim.dir() / "user.json").string();
    auto read = sim.run({"config", "read-user", "--output", file});
    ASSERT_TRUE(read.exited(0)) << read.err;
    EXPECT_EQ(read.out, "");
    const std::string text = slurp(file);
    EXPECT_EQ(text.rfind("{\n  \"id\": 2,\n  \"config\": {\n", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    auto doc = ordered_json::parse(text);
    EXPECT_EQ(doc["sensor"], ordered_json::parse(R"j({"serial_number":4001,"sw_number":769,"sw_version":"v1.4 (release)"})j"));

    doc["config"]["user"] = "ann";
    doc["config"]["channel_config"]["0"]["conversion_factors"]["a0"] = 0.25;
    std::ofstream(file) << doc.dump();
    auto write = sim.run({"config", "write-user", "-i", file});
    ASSERT_TRUE(write.exited(0)) << write.err;
    EXPECT_EQ(write.out + write.err, "");

    auto again = sim.run({"config", "ru"});
    ASSERT_TRUE(again.exited(0)) << again.err;
    auto back = ordered_json::parse(again.out);
    EXPECT_EQ(back["config"]["user"], "ann");
    EXPECT_EQ(back["config"]["channel_config"]["0"]["conversion_factors"]["a0"], 0.25);
    EXPECT_EQ(back["config"]["change_date"], doc["config"]["change_date"]);

    // The same through a pipe and as the argument itself.
    EXPECT_TRUE(withStdin(sim, {"config", "wu"}, again.out).exited(0));
    EXPECT_TRUE(sim.run({"config", "wu", again.out}).exited(0));
}

TEST(ConfigUser, LockPasswordIsNeededToWrite) {
    SimRun sim(kLocked);
    const std::string doc = R"({"id":2,"config":{"name":"n"}})";
    auto refused = sim.run({"config", "write-user", doc});
    EXPECT_TRUE(refused.exited(2)) << refused.err;
    EXPECT_EQ(refused.err, "error writing user config: wrong password\n");
    auto wrong = sim.run({"config", "write-user", "--unlock", "guess", doc});
    EXPECT_TRUE(wrong.exited(2)) << wrong.err;
    // --password unlocks and locks again with the same password.
    auto ok = sim.run({"config", "write-user", "--password", "secret", "--lock", "ignored", doc});
    ASSERT_TRUE(ok.exited(0)) << ok.err;
    EXPECT_TRUE(sim.run({"config", "write-user", "--unlock", "ignored", doc}).exited(2));
    // A new lock replaces the old one; none leaves the record unlocked.
    EXPECT_TRUE(sim.run({"config", "write-user", "--unlock", "secret", "--lock", "next", doc}).exited(0));
    EXPECT_TRUE(sim.run({"config", "write-user", "--unlock", "next", doc}).exited(0));
    EXPECT_TRUE(sim.run({"config", "write-user", doc}).exited(0));
}

TEST(ConfigUser, LockOfASerialWithBit31SetIsEnteredLikeAnyOther) {
    // The sensor salts its factory lock with the serial number as the program
    // knows it, bit 31 cleared.
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 2147583882, "path": "/dev/hidraw1",
        "user_lock_password": "secret", "config_store_ms": 50}]})");
    const std::string doc = R"({"id":2,"config":{"name":"n"}})";
    EXPECT_TRUE(sim.run({"config", "write-user", "--unlock", "guess", doc}).exited(2));
    auto ok = sim.run({"config", "write-user", "--password", "secret", doc});
    ASSERT_TRUE(ok.exited(0)) << ok.err;
    // Locked again with the same password by this write; a new lock round-trips too.
    EXPECT_TRUE(sim.run({"config", "write-user", doc}).exited(2));
    EXPECT_TRUE(sim.run({"config", "write-user", "--unlock", "secret", "--lock", "next", doc}).exited(0));
    EXPECT_TRUE(sim.run({"config", "write-user", "--unlock", "next", doc}).exited(0));
    auto back = sim.run({"config", "read-user"});
    ASSERT_TRUE(back.exited(0)) << back.err;
    EXPECT_EQ(ordered_json::parse(back.out)["config"]["name"], "n");
    EXPECT_EQ(ordered_json::parse(back.out)["sensor"]["serial_number"], 100234);
}

TEST(ConfigUser, ReadSendsAGivenPasswordToUnlock) {
    SimRun sim(kLocked);
    EXPECT_TRUE(sim.run({"config", "read-user"}).exited(0));
    EXPECT_TRUE(sim.run({"config", "read-user", "--pw", "secret"}).exited(0));
    auto wrong = sim.run({"config", "read-user", "--pw", "guess"});
    EXPECT_TRUE(wrong.exited(1));
    EXPECT_EQ(wrong.err, "error reading user configuration: wrong password\n");
    EXPECT_EQ(wrong.out, "");
}

TEST(ConfigUser, DebugOutputNeverShowsPasswordHashes) {
    SimRun sim(kLocked);
    auto r = sim.run({"-vvv", "config", "write-user", "--password", "secret", R"({"id":2,"config":{}})"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    // Start and End carry the hash; their lines show a marker instead, and no checksum.
    int starts = 0, ends = 0;
    for (const auto& l : lines(r.err)) {
        if (!has(l, "<<<") || !has(l, "cmd: 17 (UserConfig)")) continue;
        if (has(l, "data: [1 2 0 ")) {
            ++starts;
            EXPECT_TRUE(has(l, "len: 15, data: [1 2 0 ") && has(l, " 0 <10 bytes hidden>], crc: <hidden>")) << l;
        } else if (has(l, "data: [3")) {
            ++ends;
            EXPECT_TRUE(has(l, "len: 11, data: [3 <10 bytes hidden>], crc: <hidden>")) << l;
        } else {
            EXPECT_FALSE(has(l, "hidden")) << l;
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_GE(ends, 1);
}

TEST(ConfigUser, DocumentsOfOtherSensorsAndFirmware) {
    SimRun sim(kSensors);
    const std::string other = R"({"id":2,"config":{},"sensor":{"serial_number":4002,"sw_number":769}})";
    auto r = sim.run({"config", "write-user", other});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "warning: serial number does not match (4001 <-> 4002), use --force to proceed\n");
    EXPECT_TRUE(sim.run({"config", "write-user", "--force", other}).exited(0));

    const std::string firmware = R"({"id":2,"config":{},"sensor":{"serial_number":4001,"sw_number":999}})";
    auto f = sim.run({"config", "write-user", "--force", firmware});
    EXPECT_TRUE(f.exited(1));
    EXPECT_EQ(f.err, "software number in provided configuration does not match software number of device (769 <-> 999)\n");
    // Without "sensor" any sensor takes it.
    EXPECT_TRUE(sim.run({"--serial", "4002", "config", "write-user", R"({"id":2,"config":{}})"}).exited(0));
}

TEST(ConfigUser, InputFailuresEndBeforeTheSensorIsOpened) {
    SimRun sim(R"({"sensors": []})");  // no sensor at all: any open would fail differently
    auto none = sim.run({"config", "write-user"});  // standard input is /dev/null, not a pipe
    EXPECT_TRUE(none.exited(1));
    EXPECT_EQ(none.err,
              "no data given\ngive the JSON document as the argument, a file with --input FILE, or on standard input\n");
    auto bad = sim.run({"config", "write-user", R"({"id":3})"});
    EXPECT_TRUE(bad.exited(1));
    EXPECT_EQ(bad.err, "unknown user config id\n");
    auto missing = sim.run({"config", "write-user", "-i", (sim.dir() / "none.json").string()});
    EXPECT_TRUE(missing.exited(1));
    EXPECT_EQ(missing.err, "open " + (sim.dir() / "none.json").string() + ": no such file or directory\n");
    auto cal = sim.run({"config", "write-calibration", "{"});
    EXPECT_TRUE(cal.exited(1));
    EXPECT_TRUE(has(cal.err, "could not parse json data: parse error at line 1")) << cal.err;
    EXPECT_FALSE(has(cal.err, "json.exception")) << cal.err;
    EXPECT_FALSE(has(cal.err, "the argument is the JSON document itself")) << cal.err;  // it starts as JSON does
    // A file's name as the argument: the argument is the document itself.
    const std::string hint =
        "\nthe argument is the JSON document itself; give a file with --input FILE or on standard input\n";
    auto named = sim.run({"config", "write-user", "/tmp/x.json"});
    EXPECT_TRUE(named.exited(1));
    EXPECT_TRUE(named.err.starts_with("parse error at line 1, column 1: ")) << named.err;
    EXPECT_TRUE(named.err.ends_with(hint)) << named.err;
    auto namedCal = sim.run({"config", "write-calibration", "cal.json"});
    EXPECT_TRUE(namedCal.exited(1));
    EXPECT_TRUE(namedCal.err.starts_with("could not parse json data: parse error at line 1, column 1: ")) << namedCal.err;
    EXPECT_TRUE(namedCal.err.ends_with(hint)) << namedCal.err;
    auto open = sim.run({"config", "read-user"});
    EXPECT_TRUE(open.exited(1));
    EXPECT_EQ(open.err, "no orva device found\n");
}

TEST(ConfigUser, TheArgumentIsTheDocumentExactlyAsTyped) {
    SimRun sim(R"({"sensors": []})");
    // Not the list syntax of an option parser: the document [1,2], which is no object.
    auto list = sim.run({"config", "write-user", "[1,2]"});
    EXPECT_TRUE(list.exited(1));
    EXPECT_EQ(list.err, "json: cannot unmarshal array into user config document of type object\n");
    auto cal = sim.run({"config", "write-calibration", "[1,2]"});
    EXPECT_TRUE(cal.exited(1));
    EXPECT_EQ(cal.err, "could not parse json data: json: cannot unmarshal array into calibration config document of type object\n");
    // A document nested deeper than any record stops before the sensor is looked for.
    auto deep = sim.run({"config", "write-user", std::string(100000, '[')});
    EXPECT_TRUE(deep.exited(1));
    EXPECT_EQ(deep.err, "json: document nested deeper than 64 levels\n");
}

TEST(ConfigUser, NoDataOnATerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no pseudo-terminal of script(1)";
#endif
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) for a pseudo-terminal";
    SimRun sim(kSensors);
    ProcessOptions o;
    o.args = {"-qec", std::string(ORVA_SIM_BIN) + " config write-user", "/dev/null"};
    o.env["ORVA_SIM_STATE"] = (sim.dir() / "state").string();
    o.env["ORVA_SIM_SCENARIO"] = (sim.dir() / "scenario.json").string();
    auto r = runProcess("/usr/bin/script", o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "no data given")) << r.out << r.err;
}

TEST(ConfigUser, AFailedOutputLeavesTheEarlierFile) {
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 4001, "path": "/dev/hidraw1",
        "user_config": {"channel_config": {"0": {"conversion_factors": {"a0": 1}}}}},
      {"preset": "climate", "serial": 4003, "path": "/dev/hidraw3", "user_config": "0200"}]})");
    const fs::path file = sim.dir() / "out.json";
    std::ofstream(file) << "earlier";
#ifndef _WIN32
    ::chmod(file.c_str(), 0640);
#endif
    // A record that does not unpack: nothing is written.
    auto bad = sim.run({"--serial", "4003", "config", "read-user", "-o", file.string()});
    EXPECT_TRUE(bad.exited(1));
    EXPECT_EQ(bad.err, "error reading user configuration: .Data: unpack: crc error in configuration\n");
    EXPECT_EQ(slurp(file), "earlier");
    // Replaced whole, with the file's own permissions.
    ASSERT_TRUE(sim.run({"config", "read-user", "-o", file.string()}).exited(0));
    EXPECT_EQ(ordered_json::parse(slurp(file))["id"], 2);
#ifndef _WIN32
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
    auto dir = sim.run({"config", "read-user", "-o", sim.dir().string()});
    EXPECT_TRUE(dir.exited(1));
    EXPECT_TRUE(has(dir.err, "error writing json file: ")) << dir.err;
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no POSIX permissions to carry over: the rest was checked";
#endif
}

TEST(ConfigUser, OutputWritesWhatThePathNames) {
    ORVA_NEEDS_POSIX_SHELL();
    SimRun sim(kSensors);
    const fs::path d = sim.dir();
    const auto readUser = [&](const fs::path& out) { return sim.run({"config", "read-user", "-o", out.string()}); };
    const auto isDocument = [](const std::string& text) { return text.rfind("{\n  \"id\": 2,\n", 0) == 0 && text.ends_with("\n}"); };

    // A link stays; the file it leads to gets the document, also when it is not there yet.
    std::ofstream(d / "out.json") << "earlier";
    fs::create_symlink("out.json", d / "link.json");
    fs::create_symlink("made.json", d / "dangling.json");
    for (const char* link : {"link.json", "dangling.json"}) {
        auto r = readUser(d / link);
        ASSERT_TRUE(r.exited(0)) << link << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / link))) << link;
    }
    EXPECT_TRUE(isDocument(slurp(d / "out.json"))) << slurp(d / "out.json");
    EXPECT_TRUE(isDocument(slurp(d / "made.json"))) << slurp(d / "made.json");

    // Hard links stay one file.
    std::ofstream(d / "a.json") << "earlier";
    fs::create_hard_link(d / "a.json", d / "b.json");
    ASSERT_TRUE(readUser(d / "b.json").exited(0));
    EXPECT_EQ(fs::hard_link_count(d / "a.json"), 2u);
    EXPECT_TRUE(isDocument(slurp(d / "a.json")));

    // Standard output by its name: the indented document goes where standard output goes.
    auto out = sim.run({"config", "read-user", "-o", "/dev/stdout"});
    ASSERT_TRUE(out.exited(0)) << out.err;
    EXPECT_TRUE(isDocument(out.out)) << out.out;
    // Redirected to a file, it is added after what ">>" keeps.
    const fs::path log = d / "log.txt";
    auto appended = sim.shell(fmt::format("echo earlier > '{0}' && \"$ORVA_SIM\" config read-user -o /dev/stdout >> '{0}'", log.string()));
    ASSERT_TRUE(appended.exited(0)) << appended.err;
    const std::string text = slurp(log);
    EXPECT_EQ(text.rfind("earlier\n{\n  \"id\": 2,", 0), 0u) << text;
    // A FIFO stays one and its reader gets the document.
    auto fifo = sim.shell(fmt::format("mkfifo '{0}' && {{ cat '{0}' & }} && \"$ORVA_SIM\" config read-user -o '{0}' && wait && test -p '{0}'",
                                      (d / "fifo").string()));
    ASSERT_TRUE(fifo.exited(0)) << fifo.err;
    EXPECT_TRUE(isDocument(fifo.out)) << fifo.out;
    std::vector<std::string> tmp;
    for (const auto& e : fs::directory_iterator(d))
        if (e.path().extension() == ".tmp") tmp.push_back(e.path().string());
    EXPECT_EQ(tmp, std::vector<std::string>());
}

TEST(ConfigUser, InputsAreReadWithinABound) {
    ORVA_NEEDS_POSIX_SHELL();
    SimRun sim(R"({"sensors": []})");  // refused before any sensor is looked for
    const fs::path sparse = sim.dir() / "large.json";
    std::ofstream(sparse).close();
    fs::resize_file(sparse, 200'000'000);
    const std::string document = "more than 4 MiB, too large for a configuration document\n";
    const std::string key = "more than 1 MiB, too large for a key file\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"config", "write-user", "-i", "/dev/zero"}, "read /dev/zero: " + document},
        {{"config", "write-calibration", "-i", sparse.string()}, "read " + sparse.string() + ": " + document},
        {{"config", "write-calibration", "--priv", "/dev/zero", "{}"}, "error reading key: read /dev/zero: " + key},
        {{"config", "read-calibration", "--pub", "/dev/zero"}, "error reading key: read /dev/zero: " + key},
    };
    for (const auto& c : cases) {
        auto r = sim.run(c.args);
        EXPECT_TRUE(r.exited(1)) << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    auto piped = sim.shell("cat /dev/zero | \"$ORVA_SIM\" config write-user");
    EXPECT_TRUE(piped.exited(1));
    EXPECT_EQ(piped.err, "read standard input: " + document);
    auto redirected = sim.shell(fmt::format("\"$ORVA_SIM\" config write-user < '{}'", sparse.string()));
    EXPECT_TRUE(redirected.exited(1));
    EXPECT_EQ(redirected.err, "read standard input: " + document);
}

TEST(ConfigUser, FactorsJsonCannotHoldAreAnError) {
    // 0x7fc00000 is a NaN: a0 of channel 0 of a record given as bytes.
    const std::string nanRecord =
        "0200" "00000000" "00000000" "00" "00" "00" "01" "80" "00" "00" "00" "00" "0000c07f" "0000803f" "00";
    // The CRC is the sensor's business: compute it here for the record.
    auto crc = [](const std::string& hex) {
        uint16_t reg = 0;
        for (size_t i = 0; i < hex.size(); i += 2) {
            reg ^= static_cast<uint16_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
            for (int b = 0; b < 8; ++b) reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : static_cast<uint16_t>(reg >> 1);
        }
        return fmt::format("{:02x}{:02x}", reg & 0xFF, reg >> 8);
    };
    SimRun sim(fmt::format(R"({{"sensors": [{{"preset": "climate", "serial": 4001, "path": "/dev/hidraw1",
        "user_config": "{}{}"}}]}})",
                           nanRecord, crc(nanRecord)));
    auto r = sim.run({"config", "read-user"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error encoding json: json: unsupported value: NaN\n");
    const fs::path file = sim.dir() / "nan.json";
    EXPECT_TRUE(sim.run({"config", "read-user", "-o", file.string()}).exited(1));
    EXPECT_FALSE(fs::exists(file));
}

// ---- Keys and the calibration record

TEST(Signature, CreateWritesAPairOpenSslReads) {
    SimRun sim;
    const fs::path dir = sim.dir() / "keys";
    fs::create_directories(dir);
    ProcessOptions o;
    o.args = {"signature", "create"};
    o.workDir = dir.string();
    auto r = sim.run(o);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const fs::path priv = dir / "orva-sign-key.pem", pub = dir / "orva-sign-key.pub.pem";
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto p1 = runProcess("/usr/bin/openssl", {"pkey", "-in", priv.string(), "-pubout"});
    auto p2 = runProcess("/usr/bin/openssl", {"pkey", "-pubin", "-in", pub.string()});
    ASSERT_TRUE(p1.exited(0)) << p1.err;
    ASSERT_TRUE(p2.exited(0)) << p2.err;
    EXPECT_EQ(p1.out, p2.out) << "the public file holds the private key's public half";
#endif
    EXPECT_TRUE(has(slurp(priv), "-----BEGIN PRIVATE KEY-----"));

    // Existing files: only the public one is named; with force both are replaced, privately.
    auto again = sim.run(o);
    EXPECT_TRUE(again.exited(1));
    EXPECT_EQ(again.err, "'" + pub.string() + "' already exists, use '-f/--force' to overwrite it\n");
    fs::remove(pub);
    auto privOnly = sim.run(o);
    EXPECT_TRUE(privOnly.exited(1));
    EXPECT_EQ(privOnly.err, "'" + priv.string() + "'already exists, use '-f/--force' to overwrite it\n");
#ifndef _WIN32
    ::chmod(priv.c_str(), 0644);
#endif
    const std::string before = slurp(priv);
    o.args.push_back("--force");
    auto forced = sim.run(o);
    ASSERT_TRUE(forced.exited(0)) << forced.err;
    EXPECT_EQ(forced.err, "file '" + priv.string() + "' already exists, overwriting it\n");
#ifndef _WIN32
    ::stat(priv.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_NE(slurp(priv), before);
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no POSIX permissions and has no openssl(1) here: the keys' files were checked, "
                    "not their access or a reading by OpenSSL's tool";
#endif
}

TEST(Signature, AFailedCreateLeavesTheFormerPairWhole) {
    ORVA_NEEDS_POSIX_SHELL();
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit(1) to limit the file size";
    SimRun sim;
    const fs::path dir = sim.dir() / "keys";
    fs::create_directories(dir);
    const fs::path priv = dir / "orva-sign-key.pem", pub = dir / "orva-sign-key.pub.pem";
    ProcessOptions o;
    o.args = {"signature", "create"};
    o.workDir = dir.string();
    ASSERT_TRUE(sim.run(o).exited(0));
    const std::string pubBefore = slurp(pub), privBefore = slurp(priv);
    ASSERT_EQ(pubBefore.size(), 113u);
    ASSERT_EQ(privBefore.size(), 119u);
    // A file size limit between the two: the public key could be written, the private one not.
    auto r = sim.shell(fmt::format("cd '{}' && trap '' XFSZ && prlimit --fsize=116 -- \"$ORVA_SIM\" signature create --force",
                                   dir.string()));
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_TRUE(has(r.err, "file too large")) << r.err;
    EXPECT_EQ(slurp(pub), pubBefore);
    EXPECT_EQ(slurp(priv), privBefore);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no temporary files left";
}

TEST(Signature, NameIsTakenAsTyped) {
    SimRun sim;
    const fs::path wd = sim.dir() / "wd";
    fs::create_directories(wd);
    ProcessOptions o;
    o.args = {"signature", "create", "[a,b]"};
    o.workDir = wd.string();
    auto r = sim.run(o);
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::set<std::string> made;
    for (const auto& e : fs::directory_iterator(wd)) made.insert(e.path().filename().string());
    EXPECT_EQ(made, (std::set<std::string>{"[a,b].pem", "[a,b].pub.pem"}));
}

TEST(Signature, NamesAndDirectories) {
    SimRun sim;
    const fs::path wd = sim.dir() / "wd";
    fs::create_directories(wd / "keys");
    struct Case {
        std::string arg;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"keys/sensor.key", {"keys/sensor.pub.key", "keys/sensor.key"}},
        {"sensor", {"sensor.pub.pem", "sensor.pem"}},
        {"a.b.c", {"a.b.pub.c", "a.b.c"}},
        {"keys", {"keys/orva-sign-key.pub.pem", "keys/orva-sign-key.pem"}},
    };
    for (const auto& c : cases) {
        ProcessOptions o;
        o.args = {"signature", "c", c.arg};
        o.workDir = wd.string();
        auto r = sim.run(o);
        EXPECT_TRUE(r.exited(0)) << c.arg << ": " << r.err;
        for (const auto& f : c.files) EXPECT_TRUE(fs::exists(wd / f)) << c.arg << ": " << f;
    }
    ProcessOptions o;
    o.args = {"signature", "create", "missing/sensor"};
    o.workDir = wd.string();
    auto r = sim.run(o);
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "could not parse path or path contain non-existent directory\n");
}

class CalibrationSigning : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a", "b"}) {
            ProcessOptions o;
            o.args = {"signature", "create", name};
            o.workDir = sim.dir().string();
            ASSERT_TRUE(sim.run(o).exited(0));
        }
    }
    std::string key(const char* name) const { return (sim.dir() / name).string(); }
    SimRun sim{kSensors};
};

TEST_F(CalibrationSigning, SignedOnWriteVerifiedOnRead) {
    auto doc = sim.run({"config", "read-calibration"});
    ASSERT_TRUE(doc.exited(0)) << doc.err;
    auto w = sim.run({"config", "write-calibration", "--private-key", key("a.pem"), doc.out});
    ASSERT_TRUE(w.exited(0)) << w.err;

    auto ok = sim.run({"config", "read-calibration", "--public-key", key("a.pub.pem")});
    EXPECT_TRUE(ok.exited(0));
    EXPECT_EQ(ok.err, "signature verification successful!\n");
    auto signedDoc = ordered_json::parse(ok.out);
    EXPECT_EQ(signedDoc["config"]["signature"]["type"], 1);
    EXPECT_EQ(signedDoc["config"]["signature"]["value"].get<std::string>().size(), 88u);
    // The private key verifies too (its public half).
    EXPECT_TRUE(sim.run({"config", "rc", "--priv", key("a.pem")}).exited(0));

    auto other = sim.run({"config", "read-calibration", "--public-key", key("b.pub.pem")});
    EXPECT_TRUE(other.exited(2));
    EXPECT_EQ(other.err, "signature verification failed\n");
    EXPECT_EQ(ordered_json::parse(other.out), signedDoc) << "the document is written either way";

    // Signed for the connected sensor: the same document does not verify on another one.
    auto moved = sim.run({"--serial", "4002", "config", "write-calibration", "--force", ok.out});
    EXPECT_TRUE(moved.exited(1)) << "other firmware";
    auto copy = ordered_json::parse(ok.out);
    copy.erase("sensor");
    ASSERT_TRUE(sim.run({"--serial", "4002", "config", "wc", copy.dump()}).exited(0));
    EXPECT_TRUE(sim.run({"--serial", "4002", "config", "rc", "--pub", key("a.pub.pem")}).exited(2));
    ASSERT_TRUE(sim.run({"--serial", "4002", "config", "wc", "--priv", key("a.pem"), copy.dump()}).exited(0));
    EXPECT_TRUE(sim.run({"--serial", "4002", "config", "rc", "--pub", key("a.pub.pem")}).exited(0));
}

TEST_F(CalibrationSigning, SigningReplacesAnOldSignatureTooLongToStore) {
    auto doc = ordered_json::parse(sim.run({"config", "read-calibration"}).out);
    doc["config"]["signature"] = {{"type", 1}, {"value", std::string(400, 'A')}};  // 300 bytes
    auto unsignedWrite = sim.run({"config", "write-calibration", doc.dump()});
    EXPECT_TRUE(unsignedWrite.exited(1));
    EXPECT_EQ(unsignedWrite.err, "error writing calibration config: signature too long (300 bytes, at most 255)\n");
    auto w = sim.run({"config", "write-calibration", "--private-key", key("a.pem"), doc.dump()});
    ASSERT_TRUE(w.exited(0)) << w.err;
    auto ok = sim.run({"config", "read-calibration", "--public-key", key("a.pub.pem")});
    EXPECT_TRUE(ok.exited(0)) << ok.err;
    EXPECT_EQ(ordered_json::parse(ok.out)["config"]["signature"]["value"].get<std::string>().size(), 88u);
}

TEST_F(CalibrationSigning, KeysOfTheWrongKind) {
    auto pubAsPriv = sim.run({"config", "read-calibration", "--private-key", key("a.pub.pem")});
    EXPECT_TRUE(pubAsPriv.exited(1));
    EXPECT_EQ(pubAsPriv.err, "error reading key: wrong key type\n");
    EXPECT_EQ(pubAsPriv.out, "") << "keys are read before the sensor is opened";
    auto privAsPub = sim.run({"config", "read-calibration", "--public-key", key("a.pem")});
    EXPECT_EQ(privAsPub.err, "error reading key: wrong key type\n");
    auto signWithPub = sim.run({"config", "write-calibration", "--private-key", key("a.pub.pem"), "{}"});
    EXPECT_EQ(signWithPub.err, "error reading key: wrong key type\n");
    std::ofstream(sim.dir() / "junk.pem") << "no key here";
    auto junk = sim.run({"config", "read-calibration", "--public-key", key("junk.pem")});
    EXPECT_TRUE(junk.exited(1));
    EXPECT_EQ(junk.err, "error reading key: could not find any key\n");
}

}  // namespace
}  // namespace orva::test
