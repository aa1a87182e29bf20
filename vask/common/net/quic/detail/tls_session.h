// The GnuTLS side of one QUIC client connection: a TLS 1.3 client session configured for ngtcp2, with the
// connection's ALPN list, server name and certificate policy.
#pragma once

#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vask/common/net/quic/errors.h"
#include "vask/common/net/tls/tls.h"
#include "vask/common/result.h"

namespace vask::common::quic::detail {

class TlsSession {
public:
    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();

    // Creates the session. `conn_ref` is what ngtcp2's GnuTLS glue finds the connection through; it must outlive
    // the session. No key log is ever written, whatever SSLKEYLOGFILE says.
    Result<void, ConnectStartError> start(const tls::ClientConfig& config, const std::string& server_name,
                                          ngtcp2_crypto_conn_ref* conn_ref);

    gnutls_session_t native() const { return session_; }
    // The negotiated application protocol (empty before the handshake or without one).
    std::string alpn() const;

private:
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;  // the process's, shared by every session
    std::string server_name_;  // GnuTLS keeps a pointer to the name it verifies the certificate against
};

}  // namespace vask::common::quic::detail
