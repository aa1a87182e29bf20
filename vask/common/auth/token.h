// Room tokens: compact JSON Web Tokens ("header.payload.signature", each part URL-safe Base64 without padding)
// signed with Ed25519 or unsigned ("alg":"none"), their claims and the questions the rest of the system asks of
// them. Every operation is a pure function of its arguments, the clock and (for signing) the key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vask/common/result.h"
#include "vask/common/url/url.h"
#include "vask/common/auth/utc_time.h"

namespace vask::common::auth {

// Why a token or an access key was refused.
struct TokenError {
    enum class Kind {
        InvalidFormat,
        Base64,
        Json,
        UnsupportedAlgorithm,
        UnknownKeyId,
        InvalidSignature,
        InvalidSubject,
        InvalidAudience,
        NotYetValid,
        Expired,
    };
    Kind kind = Kind::InvalidFormat;
    std::string detail;         // Base64, Json: the decoder's or reader's message
    SignedDuration duration{};  // NotYetValid: nbf - now; Expired: now - exp

    static TokenError of(Kind k) { return TokenError{k, {}, {}}; }
    std::string to_string() const;
};

enum class Algorithm { None, EdDSA };
enum class Subject { Connect };
enum class Audience { Sfu, Gateway };

const char* to_string(Algorithm a);  // "none", "EdDSA"
const char* to_string(Subject s);    // "connect"
const char* to_string(Audience a);   // "sfu", "gateway"

// One value or a list of values; remembers which form it was read in.
template <class T>
struct OneOrMany {
    std::variant<T, std::vector<T>> value;

    bool is_one() const { return value.index() == 0; }
    const T& one() const { return std::get<0>(value); }
    const std::vector<T>& many() const { return std::get<1>(value); }
    bool contains(const T& x) const {
        if (is_one()) return one() == x;
        for (const auto& v : many()) {
            if (v == x) return true;
        }
        return false;
    }
    friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

struct Header {
    Algorithm alg = Algorithm::None;
    std::optional<std::string> kid;
};

struct Claims {
    std::string uid;
    std::optional<std::string> cid;
    OneOrMany<std::string> rid;
    std::optional<std::string> nsp;
    std::optional<std::string> adr;
    std::optional<std::string> ups;
    std::optional<OneOrMany<Subject>> sub;
    std::optional<OneOrMany<Audience>> aud;
    std::optional<UtcTime> exp;
    std::optional<UtcTime> nbf;
    std::optional<std::vector<std::string>> tgs;
    std::optional<UtcTime> tsp;

    // Subject, audience, not-before and expiry checks, in that order. `now` defaults to the current time.
    Result<void, TokenError> validate(Audience audience, SignedDuration leeway,
                                      std::optional<UtcTime> now = std::nullopt) const;
    // The room to join: `name` when rid holds it; without a name, the only room id of the token (a single value
    // or a list of exactly one).
    std::optional<std::string> find_room(std::optional<std::string_view> name) const;
    // Whether aud names `audience`; `fallback` when aud is absent.
    bool has_audience(Audience audience, bool fallback) const;
    // "https://" + adr when adr is present and parses as a URL.
    std::optional<url::Url> server_url() const;
    // Same identity: every field but exp, nbf and tsp equal (OneOrMany forms must match too).
    bool eq(const Claims& other) const;
    // exp, or the latest representable time when the token never expires.
    UtcTime expiry() const { return exp.value_or(UtcTime::latest()); }
};

// The key a token is signed with: none (unsigned token) or an Ed25519 key pair.
class SigningKey {
public:
    static SigningKey none() { return SigningKey(); }
    // The Ed25519 key pair of a 32-byte seed, or none if the crypto library refuses it.
    static std::optional<SigningKey> ed25519_from_seed(std::span<const std::uint8_t, 32> seed);
    // A verification-only key from a 32-byte public key (cannot sign).
    static std::optional<SigningKey> ed25519_from_public(std::span<const std::uint8_t, 32> public_key);

    Algorithm algorithm() const { return impl_ ? Algorithm::EdDSA : Algorithm::None; }
    // Ed25519 only.
    const std::array<std::uint8_t, 32>& public_key() const;
    bool can_sign() const;

    // Ed25519 signature of the message (the key must be able to sign).
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

using KeySet = std::map<std::string, SigningKey, std::less<>>;

struct Validation {
    Audience audience = Audience::Sfu;
    SignedDuration leeway{};
};

struct SignatureCheck {
    const KeySet* keys = nullptr;  // borrowed for the call
    bool accept_unsigned = false;
};

struct VerifyOptions {
    std::optional<Validation> validation;
    std::optional<SignatureCheck> signature;
};

struct ParsedToken {
    Claims claims;
    std::string token;  // the complete text as it was given
    std::optional<std::string> kid;
};

// Signs the payload bytes as they are (no JSON check). Never fails.
std::string sign(const std::optional<std::string>& kid, const SigningKey& key, std::span<const std::uint8_t> payload);
inline std::string sign(const std::optional<std::string>& kid, const SigningKey& key, std::string_view payload) {
    return sign(kid, key, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Reads a token, checking its signature and claims only as the options ask.
Result<ParsedToken, TokenError> verify(std::string token, const VerifyOptions& options = {},
                                       std::optional<UtcTime> now = std::nullopt);

// The JSON readers behind verify, exposed for tests and tools.
Result<Header, TokenError> parse_header_json(std::string_view json);
Result<Claims, TokenError> parse_claims_json(std::string_view json);

}  // namespace vask::common::auth
