// OpenSSL's error queue as error values.
#include "base/openssl.h"

#include <openssl/err.h>

namespace orva::ossl {

Error error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return errorf("{}: {}", what, code != 0 ? buf : "failed");
}

}  // namespace orva::ossl
