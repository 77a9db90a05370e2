// The simulated machine's limit on threads of control. Every thread of a
// process linked with this file starts through the pthread_create below, which
// hands the start on to the system's (or a sanitizer's) unless the limit is
// reached; then it refuses as the system does at its process limit, so the
// program meets exactly what it meets on a machine at its limit.
#include "sim/host_limits.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace orva::sim {

namespace {

std::atomic<bool> gRefuseAll{false};
std::atomic<unsigned> gRefuseNext{0};
std::atomic<uint64_t> gRefused{0};

[[maybe_unused]] bool refuseThisStart() {
    bool refuse = gRefuseAll.load();
    unsigned n = gRefuseNext.load();
    while (!refuse && n > 0) {
        if (gRefuseNext.compare_exchange_weak(n, n - 1)) refuse = true;
    }
    if (refuse) ++gRefused;
    return refuse;
}

}  // namespace

void refuseThreadStarts(bool on) { gRefuseAll.store(on); }
void refuseNextThreadStarts(unsigned n) { gRefuseNext.store(n); }
uint64_t refusedThreadStarts() { return gRefused.load(); }

}  // namespace orva::sim

#ifdef _WIN32
// Windows programs link their thread library statically: the linker hands
// every call of pthread_create to this one (--wrap, sim/CMakeLists.txt), and
// the thread library's own is __real_pthread_create.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (orva::sim::refuseThisStart()) return EAGAIN;
    return __real_pthread_create(thread, attr, start, arg);
}
#else
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (orva::sim::refuseThisStart()) return EAGAIN;
    if (!next) return EAGAIN;
    return next(thread, attr, start, arg);
}
#endif
