/*
 * Builds the TLS client configuration from an ALPN list and two verification flags, names its
 * verifier for debugging, and applies it to libcurl easy handles. `client_config` picks one
 * `VerifierKind`. `verifier_debug` turns that kind back into the matching verifier's debug text.
 * `apply_to_curl` maps the version list, the verifier kind and an OpenSSL context hook onto curl
 * options, and reports whether curl accepted all of them.
 */
#include "vask/common/net/tls/tls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace vask::common::tls {

const std::vector<std::uint16_t>& NoVerifier::supported_schemes() {
    static const std::vector<std::uint16_t> schemes{
        0x0201,  // rsa_pkcs1_sha1
        0x0203,  // ecdsa_sha1
        0x0401,  // rsa_pkcs1_sha256
        0x0403,  // ecdsa_secp256r1_sha256
        0x0501,  // rsa_pkcs1_sha384
        0x0503,  // ecdsa_secp384r1_sha384
        0x0601,  // rsa_pkcs1_sha512
        0x0603,  // ecdsa_secp521r1_sha512
        0x0804,  // rsa_pss_rsae_sha256
        0x0805,  // rsa_pss_rsae_sha384
        0x0806,  // rsa_pss_rsae_sha512
        0x0807,  // ed25519
        0x0808,  // ed448
    };
    return schemes;
}

// Each enumerator returns its verifier's text.
std::string ClientConfig::verifier_debug() const {
    switch (verifier) {
        case VerifierKind::NoVerify:
            return NoVerifier::debug();
        case VerifierKind::System:
            return SystemVerifier::debug();
        case VerifierKind::IgnoreHostname:
            return IgnoreHostname{}.debug();
    }
    // Reached only for a value outside the three enumerators; it reports the system verifier,
    // which is also the record's default.
    return SystemVerifier::debug();
}

ClientConfig client_config(std::vector<std::string> alpn, bool no_verify, bool ignore_hostname) {
    ClientConfig config;
    config.alpn = std::move(alpn);
    // Tested first, so `no_verify` wins: (true, true) gives NoVerify, (false, true) gives
    // IgnoreHostname, (false, false) gives System.
    if (no_verify) {
        config.verifier = VerifierKind::NoVerify;
    } else if (ignore_hostname) {
        config.verifier = VerifierKind::IgnoreHostname;
    } else {
        config.verifier = VerifierKind::System;
    }
    return config;
}

namespace {

// Runs on every new OpenSSL context of a curl handle: keys are never logged, whatever the environment says.
CURLcode no_keylog_ctx(CURL*, void* ssl_ctx, void*) {
    // A null callback means OpenSSL has no keylog callback on this context, so it writes no key
    // lines. Returning CURLE_OK lets curl go on with the handshake.
    SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
    return CURLE_OK;
}

}  // namespace

bool apply_to_curl(CURL* handle, const ClientConfig& config) {
    bool ok = true;
    // `ok` stays false once any option fails. Every `curl_easy_setopt` is still called, because
    // the argument is evaluated before the lambda runs, so later options are applied even after a
    // refusal.
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    // TLS 1.2 at least; 1.3 preferred when the server offers it.
    bool tls12 = false;
    // Sets the minimum version. The default list {Tls13, Tls12} contains Tls12, so the minimum is
    // 1.2; a list of only Tls13, or an empty list, makes 1.3 the minimum.
    for (auto v : config.versions) tls12 = tls12 || v == Version::Tls12;
    set(curl_easy_setopt(handle, CURLOPT_SSLVERSION,
                         static_cast<long>(tls12 ? CURL_SSLVERSION_TLSv1_2 : CURL_SSLVERSION_TLSv1_3)));
    // ALPN "http/1.1" only: no HTTP/2.
    set(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    // VERIFYHOST 2 makes curl check the name against the certificate and 0 skips that check.
    // IgnoreHostname keeps peer verification on and drops only the name check.
    switch (config.verifier) {
        case VerifierKind::NoVerify:
            set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L));
            set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L));
            break;
        case VerifierKind::System:
            set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
            set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
            break;
        case VerifierKind::IgnoreHostname:
            set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
            set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L));
            break;
    }
    set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, no_keylog_ctx));
    return ok;
}

}  // namespace vask::common::tls
