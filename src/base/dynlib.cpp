#include "base/dynlib.h"

#include <dlfcn.h>

namespace orva {

DynamicLibrary::DynamicLibrary(std::string soname) : soname_(std::move(soname)) {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) err_ = errorf("cannot load {}: {}", soname_, ::dlerror());
}

void* DynamicLibrary::address(const char* name) {
    if (err_) return nullptr;
    void* a = ::dlsym(handle_, name);
    if (!a) err_ = errorf("cannot load {}: {} missing", soname_, name);
    return a;
}

}  // namespace orva
