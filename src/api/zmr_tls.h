// The host's TLS settings as the start-up applies them.
#ifndef ZMR_API_ZMR_TLS_H
#define ZMR_API_ZMR_TLS_H

#if ZMR_TLS
// Fills the TLS listening addresses from the ports the host set and hands them to the
// listener; the start-up calls it while the server is stopped.
void zmr_tls_prepare_listeners(void);
#endif

#endif
