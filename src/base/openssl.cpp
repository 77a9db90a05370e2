// libcrypto opened on first use, and its error queue as error values.
#include "base/openssl.h"

#include <cstdlib>
#include <string>

#include "base/console.h"

#include "base/dynlib.h"

namespace orva::ossl {

const Crypto& crypto() {
    auto loaded = openOnce<Crypto>("libcrypto.so.3", [](DynamicLibrary& lib, Crypto& c) {
#define ORVA_LIBCRYPTO_BIND(name) ORVA_BIND(lib, c.name, name);
        ORVA_LIBCRYPTO_FUNCTIONS(ORVA_LIBCRYPTO_BIND)
#undef ORVA_LIBCRYPTO_BIND
    });
    if (!loaded) {
        // Other threads may be running: end without running destructors.
        const std::string text = loaded.error().message() + "\n";
        (void)console::write(2, text);
        std::_Exit(1);
    }
    return **loaded;
}

Error error(std::string_view what) {
    const Crypto& c = crypto();
    const unsigned long code = c.ERR_get_error();
    c.ERR_clear_error();
    char buf[256] = {};
    if (code != 0) c.ERR_error_string_n(code, buf, sizeof buf);
    return errorf("{}: {}", what, code != 0 ? buf : "failed");
}

}  // namespace orva::ossl
