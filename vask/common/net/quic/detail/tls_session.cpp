// Setting up the GnuTLS client session of a QUIC connection.
#include "vask/common/net/quic/detail/tls_session.h"

#include <vector>

#include <asio/ip/address.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace vask::common::quic::detail {

namespace {

// GnuTLS writes the handshake secrets to the file SSLKEYLOGFILE names unless a key log function is installed.
int ignore_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// TLS 1.3 only: QUIC requires it. X25519 leads the groups, and the client hello carries a key share for it
// alone (see start): making one costs a fraction of a P-256 share, and a server without X25519 asks for another
// group with one more round trip. The other groups stay in the order GnuTLS gives them.
constexpr const char* kPriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:"
    "+GROUP-FFDHE6144:+GROUP-FFDHE8192";

// What every connection of the process shares, built once on first use and kept until the process ends (GnuTLS
// only reads them during handshakes, from any thread): the parsed priorities, and certificate credentials per
// certificate policy (the system's trust store loaded once, and only for a policy that checks certificates).
struct Shared {
    gnutls_priority_t priorities = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    int error = 0;  // why building failed (0: built)
};

Shared build_shared(bool system_trust) {
    Shared s;
    if (int e = gnutls_priority_init(&s.priorities, kPriorities, nullptr); e != 0) {
        s.error = e;
        return s;
    }
    if (int e = gnutls_certificate_allocate_credentials(&s.credentials); e != 0) {
        s.error = e;
        return s;
    }
    if (system_trust) gnutls_certificate_set_x509_system_trust(s.credentials);
    return s;
}

const Shared& shared(bool system_trust) {
    static const Shared accept_any = build_shared(false);
    if (!system_trust) return accept_any;
    static const Shared checking = build_shared(true);
    return checking;
}

}  // namespace

TlsSession::~TlsSession() {
    if (session_) gnutls_deinit(session_);
}

Result<void, ConnectStartError> TlsSession::start(const tls::ClientConfig& config, const std::string& server_name,
                                                  ngtcp2_crypto_conn_ref* conn_ref) {
    auto failed = [](const char* what, int err) {
        return fail(ConnectStartError{std::string(what) + ": " + gnutls_strerror(err)});
    };
    if (config.alpn.empty()) return fail(ConnectStartError{"no application protocol configured"});
    const Shared& common = shared(config.verifier != tls::VerifierKind::NoVerify);
    if (common.error != 0) return failed("TLS credentials", common.error);
    credentials_ = common.credentials;
    if (int e = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA |
                                           GNUTLS_KEY_SHARE_TOP);
        e != 0) {
        session_ = nullptr;
        return failed("TLS session", e);
    }
    if (int e = gnutls_priority_set(session_, common.priorities); e != 0) return failed("TLS priorities", e);
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
        return fail(ConnectStartError{"TLS session could not be configured for QUIC"});
    }
    // The glue casts the session pointer to an ngtcp2_crypto_conn_ref.
    gnutls_session_set_ptr(session_, conn_ref);
    gnutls_session_set_keylog_function(session_, ignore_key_log);
    if (int e = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_); e != 0) return failed("TLS", e);

    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : config.alpn) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                             static_cast<unsigned int>(p.size())});
    }
    if (int e = gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                          GNUTLS_ALPN_MANDATORY);
        e != 0) {
        return failed("ALPN", e);
    }
    std::error_code not_ip;
    asio::ip::make_address(server_name, not_ip);
    if (config.enable_sni && !server_name.empty() && not_ip) {
        if (int e = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); e != 0)
            return failed("server name", e);
    }
    switch (config.verifier) {
        case tls::VerifierKind::NoVerify:
            break;  // without a verify call GnuTLS accepts any certificate
        case tls::VerifierKind::System:
            server_name_ = server_name;
            gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
            break;
        case tls::VerifierKind::IgnoreHostname:
            gnutls_session_set_verify_cert(session_, nullptr, 0);
            break;
    }
    return {};
}

std::string TlsSession::alpn() const {
    if (!session_) return {};
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace vask::common::quic::detail
