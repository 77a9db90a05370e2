/*
 * Opens a library when constructed and resolves its functions by name, or, with linked libraries,
 * opens nothing and fails each lookup by name.
 */
#include "base/dynlib.h"

#ifndef ORVA_LINKED_LIBRARIES
#include <dlfcn.h>
#endif

namespace orva {

#ifdef ORVA_LINKED_LIBRARIES

// The libraries are part of the program: there is nothing to open.
DynamicLibrary::DynamicLibrary(std::string soname) : soname_(std::move(soname)) {}

void* DynamicLibrary::address(const char* name) {
    err_ = errorf("cannot load {}: {} is not linked in", soname_, name);
    return nullptr;
}

#else

DynamicLibrary::DynamicLibrary(std::string soname) : soname_(std::move(soname)) {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) err_ = errorf("cannot load {}: {}", soname_, ::dlerror());
}

void* DynamicLibrary::address(const char* name) {
    // An earlier failure stands: its message is kept, and dlsym is not called with the null handle
    // of a failed open.
    if (err_) return nullptr;
    void* a = ::dlsym(handle_, name);
    if (!a) err_ = errorf("cannot load {}: {} missing", soname_, name);
    return a;
}

#endif

}  // namespace orva
