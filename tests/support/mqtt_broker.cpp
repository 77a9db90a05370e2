// The tests' private mosquitto broker and their independent subscriber.
#include "support/mqtt_broker.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/eventually.h"

namespace orva::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binds to port 0, which makes the kernel choose, and reads the chosen number back. The socket is
// closed before returning, so the port is held only during the call; 0 means that binding or
// reading failed.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// A finished TCP connection is enough; no MQTT is spoken, so this shows that the listener is open
// and says nothing about logins or certificates.
bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

std::string mosquittoProgram() {
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Only prepares the folder, the ports and the configuration. The file is closed when the
// constructor ends, before start() can hand it to the broker.
Broker::Broker(std::string listenerConfig, std::string last) {
    // mkdtemp writes the folder's real name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "orva-mqtt-XXXXXX").string();
    if (char* d = ::mkdtemp(tmpl.data())) dir_ = d;
    port_ = freePort();
    plainPort_ = freePort();
    std::ofstream conf(dir_ / "mosquitto.conf");
    // Started as root the broker would turn into the user "mosquitto", who may
    // not enter the test's folder: it stays whoever runs the test.
    const passwd* me = ::getpwuid(::geteuid());
    // Settings are shared by both listeners, so a password file given for the first also governs
    // the plain one; anonymous clients are allowed only when there is none. `last` must stay at
    // the end to override what precedes it.
    conf << "user " << (me ? me->pw_name : "root") << "\n"
         << "per_listener_settings false\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << listenerConfig << "\n"
         << "listener " << plainPort_ << " 127.0.0.1\n"
         << (listenerConfig.find("password_file") == std::string::npos ? "allow_anonymous true\n" : "")
         << "persistence true\n"
         << "persistence_location " << dir_.string() << "/\n"
         << "autosave_interval 1\nautosave_on_changes true\n"
         << "max_queued_messages 0\n"
         << "log_dest file " << (dir_ / "broker.log").string() << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\n"
         << last << "\n";
}

// The broker has to be gone before its folder is removed, or it could write there again. The
// error_code form keeps a failed removal from throwing out of the destructor.
Broker::~Broker() {
    kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool Broker::start() {
    if (pid_ > 0) return true;
    std::string prog = mosquittoProgram();
    std::string conf = (dir_ / "mosquitto.conf").string();
    std::string out = (dir_ / "broker.out").string();
    // The strings are built before the fork, so the child only makes system calls until it turns
    // into the broker. If that fails it exits with 127, and the wait below ends with false after
    // 10 s.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // What it says before its log file is open (a warning when run as root).
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(prog.c_str(), prog.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Both listeners must answer, since tests may connect to either as soon as this returns.
    return eventually([&] { return accepts(port_) && accepts(plainPort_); }, 10s);
}

void Broker::kill() {
    // Zero or a negative number would make the system call signal a whole group of processes
    // instead of one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Lets start() launch the broker again, with the same folder, ports and configuration.
    pid_ = -1;
}

// The old database is removed first, so that a file seen afterwards was written after this call.
// Call it only while the broker is running.
bool Broker::save() {
    fs::path db = dir_ / "mosquitto.db";
    std::error_code ec;
    fs::remove(db, ec);
    ::kill(pid_, SIGUSR1);
    return eventually([&] { return fs::exists(db); }, 10s);
}

std::string Broker::log() const {
    std::ifstream f(dir_ / "broker.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Subscriber::Subscriber(int port, std::string topic, std::string id, std::string user, std::string password)
    : topic_(std::move(topic)) {
    static const int init = mosquitto_lib_init();
    (void)init;
    // `false` asks for a persistent session under this id, and `this` comes back as `self` in the
    // callbacks. Those are set before the loop's thread starts, so no event is missed; the
    // connection itself is made in the background.
    m_ = mosquitto_new(id.c_str(), false, this);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_connect_with_flags_callback_set(m_, onConnect);
    mosquitto_message_callback_set(m_, onMessage);
    mosquitto_subscribe_callback_set(m_, onSubscribe);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
}

// The loop's thread uses this object through the callbacks, so it has to end before the client and
// the members are destroyed.
Subscriber::~Subscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);  // the loop ends after the disconnect; cancelling it could leave a lock held
    mosquitto_destroy(m_);
}

void Subscriber::onConnect(mosquitto* m, void* self, int rc, int flags) {
    // A session the broker kept has the subscription still; subscribing again
    // would bring the retained messages once more.
    if (rc != 0 || (flags & 1)) return;
    // Asks for QoS 1. The broker's reply arrives in onSubscribe, which is what makes subscribed()
    // true.
    mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lk(s->mu_);
    s->subscribed_ = true;
}

// Runs on the library's thread. The payload is copied by its length, so zero bytes survive, and
// because the library frees the message after the callback.
void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* s = static_cast<Subscriber*>(self);
    Received r{msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
               msg->retain, std::chrono::system_clock::now()};
    std::lock_guard lk(s->mu_);
    s->got_.push_back(std::move(r));
}

bool Subscriber::subscribed() const {
    std::lock_guard lk(mu_);
    return subscribed_;
}

// Returns a copy, so callers can go through it without the lock while more messages arrive.
std::vector<Received> Subscriber::messages() const {
    std::lock_guard lk(mu_);
    return got_;
}

std::vector<std::string> Subscriber::on(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& r : messages())
        if (r.topic == topic) out.push_back(r.payload);
    return out;
}

}  // namespace orva::test
