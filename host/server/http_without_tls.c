/* The HTTP library's TLS calls, for the static archive linked without its TLS stack
 * (cmake/LinkedLibraries.cmake). The server starts its daemon without TLS, so the library
 * reaches only its start-up and shut-down calls; any other call here would be a daemon started
 * with TLS, and ends the program with one line rather than running without what it asked for. */
#include <stdio.h>
#include <stdlib.h>

int gnutls_global_init(void) { return 0; }
void gnutls_global_deinit(void) {}

/* The allocator the library frees TLS buffers with: never called without TLS. */
void* (*gnutls_malloc)(size_t) = NULL;

static void withoutTls(const char* call)
{
    fprintf(stderr, "gaugebench: the HTTP library asked for TLS (%s), which this build leaves out\n", call);
    abort();
}

#define WITHOUT_TLS(name) \
    int name(void);       \
    int name(void) { withoutTls(#name); return -1; }

WITHOUT_TLS(gnutls_alpn_set_protocols)
WITHOUT_TLS(gnutls_bye)
WITHOUT_TLS(gnutls_certificate_allocate_credentials)
WITHOUT_TLS(gnutls_certificate_free_credentials)
WITHOUT_TLS(gnutls_certificate_server_set_request)
WITHOUT_TLS(gnutls_certificate_set_dh_params)
WITHOUT_TLS(gnutls_certificate_set_retrieve_function2)
WITHOUT_TLS(gnutls_certificate_set_retrieve_function3)
WITHOUT_TLS(gnutls_certificate_set_x509_key_mem)
WITHOUT_TLS(gnutls_certificate_set_x509_key_mem2)
WITHOUT_TLS(gnutls_certificate_set_x509_trust_mem)
WITHOUT_TLS(gnutls_cipher_get)
WITHOUT_TLS(gnutls_credentials_set)
WITHOUT_TLS(gnutls_deinit)
WITHOUT_TLS(gnutls_dh_params_deinit)
WITHOUT_TLS(gnutls_dh_params_import_pkcs3)
WITHOUT_TLS(gnutls_dh_params_init)
WITHOUT_TLS(gnutls_handshake)
WITHOUT_TLS(gnutls_init)
WITHOUT_TLS(gnutls_priority_deinit)
WITHOUT_TLS(gnutls_priority_init)
WITHOUT_TLS(gnutls_priority_set)
WITHOUT_TLS(gnutls_protocol_get_version)
WITHOUT_TLS(gnutls_psk_allocate_server_credentials)
WITHOUT_TLS(gnutls_psk_free_server_credentials)
WITHOUT_TLS(gnutls_psk_set_server_credentials_function)
WITHOUT_TLS(gnutls_record_check_pending)
WITHOUT_TLS(gnutls_record_get_direction)
WITHOUT_TLS(gnutls_record_recv)
WITHOUT_TLS(gnutls_record_send)
WITHOUT_TLS(gnutls_session_get_ptr)
WITHOUT_TLS(gnutls_session_set_ptr)
WITHOUT_TLS(gnutls_strerror)
WITHOUT_TLS(gnutls_transport_set_int2)
