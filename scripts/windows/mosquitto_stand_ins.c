/* Stand-ins for the parts of OpenSSL that libmosquitto refers to and the Windows
 * build of OpenSSL leaves out (scripts/build-windows-deps.sh):
 * - OCSP: a client that asks for OCSP stapling gets its handshake refused;
 * - the console's password prompt: the null prompt, which answers nothing (keys
 *   protected by a passphrase are refused, as the program asks nobody for one). */
#include <openssl/ssl.h>
#include <openssl/ui.h>

int mosquitto__verify_ocsp_status_cb(SSL *ssl, void *arg);

int mosquitto__verify_ocsp_status_cb(SSL *ssl, void *arg) {
    (void)ssl;
    (void)arg;
    return 0;
}

UI_METHOD *UI_OpenSSL(void) { return (UI_METHOD *)UI_null(); }
