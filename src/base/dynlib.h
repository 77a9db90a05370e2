// Shared libraries opened on first use: libraries that only a few commands need
// (downloads, firmware packages) are not loaded and relocated at every start.
// The Windows programs have them linked in (ORVA_LINKED_LIBRARIES): there the
// tables are filled with the linked functions and nothing is opened.
#pragma once

#include <string>

#include "base/error.h"

namespace orva {

// The functions of one library, looked up by name. The library stays loaded
// for the rest of the process.
class DynamicLibrary {
public:
    // Opens the library by its file name, e.g. "libcurl.so.4".
    explicit DynamicLibrary(std::string soname);

    // Sets `fn` to the library's function `name`, with the type of its
    // declaration; after the first failure nothing more is looked up.
    template <class F>
    void bind(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(address(name));
    }

    // Sets `fn` to a function linked into the program.
    template <class F>
    void bindLinked(F*& fn, F* linked) {
        fn = linked;
    }

    // The first failure: the library or one of its functions missing.
    const Error& error() const { return err_; }

private:
    void* address(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    Error err_;
};

// Sets `field` of a function table to the library's function `fn`: looked up
// by its name, or linked in.
#ifdef ORVA_LINKED_LIBRARIES
#define ORVA_BIND(lib, field, fn) (lib).bindLinked((field), &::fn)
#else
#define ORVA_BIND(lib, field, fn) (lib).bind((field), #fn)
#endif

// The function table T of the library `soname`, opened and filled by
// `bind(lib, table)` on the first call; later calls give the same table, or
// the first failure again. One table per T.
template <class T, class Bind>
Result<const T*> openOnce(const char* soname, Bind bind) {
    static const Result<T> api = [&]() -> Result<T> {
        DynamicLibrary lib(soname);
        T table{};
        bind(lib, table);
        if (lib.error()) return lib.error();
        return table;
    }();
    if (!api) return api.error();
    return &*api;
}

}  // namespace orva
