// The TLS context in force, for the TLS files of this folder only (it names OpenSSL types).
#ifndef ZMR_TLS_TLS_CONTEXT_H
#define ZMR_TLS_TLS_CONTEXT_H

#include <openssl/ssl.h>

namespace zmr {
// A new reference to the context in force (the caller frees it), or null without a certificate.
SSL_CTX *tls_take_context();
}  // namespace zmr

#endif
