// The levelled logger and the shared logger reference.
#include "base/logger.h"

#include "base/console.h"
#include "base/text.h"

namespace orva::log {

Writer stderrWriter() {
    // A failed log write is ignored.
    return [](std::string_view s) { (void)console::write(2, s); };
}

Logger::Logger(int level, Writer w) : level_(level), w_(std::move(w)) {}

Writer Logger::SetWriter(Writer w) {
    std::lock_guard lk(l_);
    std::swap(w, w_);
    return w;
}

void Logger::line(std::string_view prefix, std::string_view text) {
    // Lines carry texts of sensors and downloads: none of their control
    // characters reaches the terminal.
    std::string s;
    s.reserve(prefix.size() + text.size() + 1);
    s.append(prefix).append(text::terminalSafe(text, true)).push_back('\n');
    std::lock_guard lk(l_);
    if (w_) w_(s);
}

namespace {
class Discard final : public Sink {
public:
    bool enabled(int) const override { return false; }
    void line(std::string_view, std::string_view) override {}
};
Discard discard;
std::atomic<Sink*> current{&discard};
}  // namespace

Sink& logger() { return *current.load(std::memory_order_acquire); }
void setLogger(Sink* s) { current.store(s ? s : &discard, std::memory_order_release); }

}  // namespace orva::log
