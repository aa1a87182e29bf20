// TLS client configurations and server-certificate verifiers.
//
// One function, `tls::client_config`, makes every TLS client configuration of the system from the ALPN list and
// the two verification flags. The record is library-neutral: the QUIC transport applies it to its GnuTLS sessions
// (TLS 1.3 only, as QUIC requires), the HTTP client applies it to its libcurl handles with `apply_to_curl`
// (TLS 1.3 and 1.2, certificates checked against the system's certificate store). Key logging is never enabled:
// SSLKEYLOGFILE is not honoured by either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef void CURL;  // from <curl/curl.h>

namespace vask::common::tls {

// Accepts every server certificate and every handshake signature.
class NoVerifier {
public:
    static std::string debug() { return "NoVerifier"; }
    // TLS SignatureScheme codes offered, in order (13 schemes).
    static const std::vector<std::uint16_t>& supported_schemes();
};

// The operating system's verifier: the chain must lead to a root of the system's certificate store and the
// certificate must match the server name.
class SystemVerifier {
public:
    static std::string debug() { return "SystemVerifier"; }
};

// Wraps the system verifier and forgives only a name mismatch (the chain must still be valid).
class IgnoreHostname {
public:
    SystemVerifier verifier;
    std::string debug() const { return "IgnoreHostname { verifier: " + verifier.debug() + " }"; }
};

enum class VerifierKind { NoVerify, System, IgnoreHostname };

enum class Version : std::uint16_t { Tls13 = 0x0304, Tls12 = 0x0303 };

struct ClientConfig {
    std::vector<std::string> alpn;                               // offered protocols, in the caller's order
    VerifierKind verifier = VerifierKind::System;
    std::vector<Version> versions{Version::Tls13, Version::Tls12};  // in order of preference
    bool enable_sni = true;
    bool key_log = false;  // always false: no key log is ever written

    std::string verifier_debug() const;  // "NoVerifier", "SystemVerifier", "IgnoreHostname { ... }"
};

// Builds a client configuration. `no_verify` wins over `ignore_hostname`. Never fails; safe on any thread.
ClientConfig client_config(std::vector<std::string> alpn, bool no_verify, bool ignore_hostname);

// Applies the configuration to a libcurl easy handle: TLS 1.2 or newer, HTTP/1.1 only, the chosen verifier
// (the system store is curl's default CA bundle), no key logging. Returns false if curl refused an option.
bool apply_to_curl(CURL* handle, const ClientConfig& config);

}  // namespace vask::common::tls
