/*
 * Signs and verifies compact tokens of the form header.payload.signature, each part in URL-safe
 * Base64. SigningKey wraps an OpenSSL Ed25519 key held in an Impl. sign builds the header by hand
 * and signs the first two parts. verify splits a token, reads the header, checks the signature
 * against a KeySet by key id, then reads and optionally validates the claims. Header and claims
 * JSON go through json::parse and then small typed readers that report each failure with a message
 * and the position of the offending value.
 */
#include "vask/common/auth/token.h"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

#include "vask/common/wire/base64.h"
#include "vask/common/auth/json_reader.h"
#include "vask/common/text.h"

namespace vask::common::auth {

// ---------------------------------------------------------------------------------------------------------------
// Errors and names

std::string TokenError::to_string() const {
    // Base64 and Json errors carry the decoder's or reader's detail. The two time errors print, as
    // an ISO 8601 duration, how far outside the valid window the token was.
    switch (kind) {
        case Kind::InvalidFormat: return "token is not formatted correctly";
        case Kind::Base64: return "token contains invalid base64 encoding (" + detail + ")";
        case Kind::Json: return "token contains invalid json (" + detail + ")";
        case Kind::UnsupportedAlgorithm: return "algorithm used for signing the token is not supported";
        case Kind::UnknownKeyId: return "token with unknown key id";
        case Kind::InvalidSignature: return "token has invalid signature";
        case Kind::InvalidSubject: return "token has invalid subject";
        case Kind::InvalidAudience: return "token has invalid audience";
        case Kind::NotYetValid: return "token is not yet valid; " + duration.to_iso8601() + " too early";
        case Kind::Expired: return "token has expired; " + duration.to_iso8601() + " too late";
    }
    return "token error";
}

// Any algorithm other than EdDSA prints as "none", and Subject has only one name.
const char* to_string(Algorithm a) { return a == Algorithm::EdDSA ? "EdDSA" : "none"; }
const char* to_string(Subject) { return "connect"; }
const char* to_string(Audience a) { return a == Audience::Sfu ? "sfu" : "gateway"; }

// ---------------------------------------------------------------------------------------------------------------
// Ed25519 keys

struct SigningKey::Impl {
    // The destructor frees this OpenSSL key together with the Impl; a null pkey is allowed there.
    EVP_PKEY* pkey = nullptr;
    // True only for keys built from a seed; sign refuses any key without it.
    bool has_private = false;
    std::array<std::uint8_t, 32> public_key{};
    ~Impl() { EVP_PKEY_free(pkey); }
};

std::optional<SigningKey> SigningKey::ed25519_from_seed(std::span<const std::uint8_t, 32> seed) {
    auto impl = std::make_shared<Impl>();
    impl->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (impl->pkey == nullptr) return std::nullopt;
    // len is in-out: it carries the buffer size in and the written size out, and any size but 32
    // is refused.
    std::size_t len = impl->public_key.size();
    if (EVP_PKEY_get_raw_public_key(impl->pkey, impl->public_key.data(), &len) != 1 || len != 32) return std::nullopt;
    impl->has_private = true;
    SigningKey key;
    key.impl_ = std::move(impl);
    return key;
}

std::optional<SigningKey> SigningKey::ed25519_from_public(std::span<const std::uint8_t, 32> public_key) {
    auto impl = std::make_shared<Impl>();
    impl->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    if (impl->pkey == nullptr) return std::nullopt;
    // A key built from a public key alone can verify but cannot sign.
    std::copy(public_key.begin(), public_key.end(), impl->public_key.begin());
    SigningKey key;
    key.impl_ = std::move(impl);
    return key;
}

const std::array<std::uint8_t, 32>& SigningKey::public_key() const {
    // A key with no Impl returns a static default array rather than failing.
    static const std::array<std::uint8_t, 32> empty{};
    return impl_ ? impl_->public_key : empty;
}

bool SigningKey::can_sign() const { return impl_ && impl_->has_private; }

std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
    if (!can_sign()) throw std::logic_error("signing with a key that has no private half");
    std::array<std::uint8_t, 64> sig{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sig.size();
    // Ed25519 takes no separate digest, hence the null digest arguments and the one-shot sign
    // call. The context is freed before any throw.
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->pkey) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 && len == 64;
    EVP_MD_CTX_free(ctx);
    // Ed25519 signing with a valid key cannot fail short of memory exhaustion.
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return sig;
}

bool SigningKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    // A key with no Impl, or a signature that is not 64 bytes long, gives a plain false rather
    // than an exception.
    if (!impl_ || signature.size() != 64) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, impl_->pkey) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Typed reading of the header and claims JSON

namespace {

using json::Value;
using VT = Value::Type;

// A reading failure: message and where it was detected.
struct Fail {
    std::string message;
    json::Position at;
};

template <class T>
using Read = Result<T, Fail>;

Fail invalid_type(const Value& v, std::string_view expected) {
    // Example: a number where a string belongs gives "invalid type: integer `5`, expected a
    // string" at the end position of that number.
    return Fail{"invalid type: " + v.describe() + ", expected " + std::string(expected), v.end};
}

Read<std::string> read_string(const Value& v) {
    if (v.type != VT::String) return fail(invalid_type(v, "a string"));
    return v.text;
}

Read<std::optional<std::string>> read_opt_string(const Value& v) {
    // null gives an empty optional; any other non-string fails as read_string does.
    if (v.type == VT::Null) return std::optional<std::string>();
    auto s = read_string(v);
    if (!s) return fail(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
}

Read<std::optional<UtcTime>> read_opt_time(const Value& v) {
    std::int64_t secs;
    switch (v.type) {
        case VT::Null:
            return std::optional<UtcTime>();
        case VT::Unsigned:
            // Unsigned values above kMaxSecs are refused before the cast, so they cannot wrap to a
            // negative int64. Signed values go straight to from_secs, which may still refuse them.
            // Floats and all other types fail as not a unix timestamp.
            if (v.u > static_cast<std::uint64_t>(UtcTime::kMaxSecs)) {
                return fail(Fail{"value is not a legal timestamp: " + std::to_string(v.u), v.end});
            }
            secs = static_cast<std::int64_t>(v.u);
            break;
        case VT::Signed:
            secs = v.i;
            break;
        default:
            return fail(invalid_type(v, "a unix timestamp in seconds"));
    }
    auto t = UtcTime::from_secs(secs);
    if (!t) return fail(Fail{"value is not a legal timestamp: " + std::to_string(secs), v.end});
    return std::optional<UtcTime>(*t);
}

std::string variants_text(std::span<const char* const> names) {
    // Example: one name gives "`sfu`", two give "`sfu` or `gateway`", and three or more give "one
    // of `a`, `b`, `c`".
    if (names.size() == 1) return std::string("`") + names[0] + "`";
    if (names.size() == 2) return std::string("`") + names[0] + "` or `" + names[1] + "`";
    std::string out = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += std::string("`") + names[k] + "`";
    }
    return out;
}

// A field-less enumeration: its name as a string, or an object with that name as its only key and null value.
template <class E, std::size_t N>
Read<E> read_unit_enum(const Value& v, const std::array<const char*, N>& names, std::string_view enum_name) {
    const std::string* name = nullptr;
    json::Position at = v.end;
    // Accepts either "EdDSA" or {"EdDSA": null}. In the object form, an unknown-variant error
    // points at the key.
    if (v.type == VT::String) {
        name = &v.text;
    } else if (v.type == VT::Object && v.members.size() == 1) {
        name = &v.members[0].key;
        at = v.members[0].key_end;
    } else {
        return fail(invalid_type(v, "enum " + std::string(enum_name)));
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (*name == names[k]) {
            if (v.type == VT::Object && v.members[0].value.type != VT::Null) {
                return fail(invalid_type(v.members[0].value, "unit variant"));
            }
            // The position in names becomes the enumerator value, so each names array must list
            // names in the enumerators' order.
            return static_cast<E>(k);
        }
    }
    return fail(Fail{"unknown variant `" + *name + "`, expected " + variants_text(names), at});
}

constexpr std::array<const char*, 2> kAlgorithmNames = {"none", "EdDSA"};
constexpr std::array<const char*, 1> kSubjectNames = {"connect"};
constexpr std::array<const char*, 2> kAudienceNames = {"sfu", "gateway"};

// One element, else a list of elements; when both fail the inner reasons are not kept.
template <class T, class F>
Read<OneOrMany<T>> read_one_or_many(const Value& v, F read_one) {
    // The single form is tried first, so a value readable both ways counts as one element. An
    // array is accepted only if every item reads, and `[]` gives an empty list. For audiences:
    // "sfu" is one, ["sfu","gateway"] is many, and ["sfu",5] fails with the generic message at the
    // array's end.
    if (auto one = read_one(v)) return OneOrMany<T>{std::move(*one)};
    if (v.type == VT::Array) {
        std::vector<T> items;
        items.reserve(v.items.size());
        bool all = true;
        for (const auto& item : v.items) {
            auto r = read_one(item);
            if (!r) {
                all = false;
                break;
            }
            items.push_back(std::move(*r));
        }
        if (all) return OneOrMany<T>{std::move(items)};
    }
    return fail(Fail{"data did not match any variant of untagged enum OneOrMany", v.end});
}

Read<OneOrMany<std::string>> read_rid(const Value& v) {
    return read_one_or_many<std::string>(v, read_string);
}

template <class E, std::size_t N>
Read<std::optional<OneOrMany<E>>> read_opt_enum_list(const Value& v, const std::array<const char*, N>& names,
                                                     std::string_view enum_name) {
    if (v.type == VT::Null) return std::optional<OneOrMany<E>>();
    auto r = read_one_or_many<E>(v, [&](const Value& x) { return read_unit_enum<E>(x, names, enum_name); });
    if (!r) return fail(std::move(r).error());
    return std::optional<OneOrMany<E>>(std::move(*r));
}

Read<std::optional<std::vector<std::string>>> read_opt_string_list(const Value& v) {
    if (v.type == VT::Null) return std::optional<std::vector<std::string>>();
    if (v.type != VT::Array) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v.items) {
        auto s = read_string(item);
        if (!s) return fail(std::move(s).error());
        out.push_back(std::move(*s));
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Reads a record given as an object (fields by name, unknown names skipped, duplicates refused) or as an array
// of exactly all its fields in order. `field(index, value)` stores one field; `finish(end)` checks required
// fields after an object. Field indexes follow `names`.
template <class Store, class Finish>
std::optional<Fail> read_record(const Value& v, std::span<const char* const> names, std::string_view struct_name,
                                Store field, Finish finish) {
    if (v.type == VT::Object) {
        // seen is indexed like names. Keys not in names are skipped without their values being
        // read.
        std::vector<bool> seen(names.size(), false);
        for (const auto& m : v.members) {
            std::size_t k = 0;
            while (k < names.size() && m.key != names[k]) ++k;
            if (k == names.size()) continue;
            // A second occurrence of a known field fails at the repeated key instead of
            // overwriting the first.
            if (seen[k]) return Fail{"duplicate field `" + m.key + "`", m.key_end};
            seen[k] = true;
            if (auto f = field(k, m.value)) return f;
        }
        return finish(seen, v.end);
    }
    // In array form, for example a Header as ["EdDSA","k1"], every field is present, so finish is
    // not called.
    if (v.type == VT::Array) {
        const std::string expected =
            "struct " + std::string(struct_name) + " with " + std::to_string(names.size()) + " elements";
        if (v.items.size() != names.size()) {
            // Example: a two-item array for Claims fails with "invalid length 2, expected struct
            // Claims with 12 elements".
            return Fail{"invalid length " + std::to_string(v.items.size()) + ", expected " + expected, v.end};
        }
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (auto f = field(k, v.items[k])) return f;
        }
        return std::nullopt;
    }
    return invalid_type(v, "struct " + std::string(struct_name));
}

template <class T>
std::optional<Fail> assign(Read<T>&& r, T& out) {
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return std::nullopt;
}

// The failure is printed as "<message> at line L column C", the same form json::parse uses.
TokenError json_error(const Fail& f) { return TokenError{TokenError::Kind::Json, json::Error{f.message, f.at}.to_string(), {}}; }

Result<Value, TokenError> parse_json(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return fail(TokenError{TokenError::Kind::Json, v.error().to_string(), {}});
    return std::move(*v);
}

constexpr std::array<const char*, 2> kHeaderFields = {"alg", "kid"};
// Claim field indexes follow this order, and parse_claims_json switches on them.
constexpr std::array<const char*, 12> kClaimFields = {"uid", "cid", "rid", "nsp", "adr", "ups",
                                                      "sub", "aud", "exp", "nbf", "tgs", "tsp"};

// Both helpers give views over the same bytes without copying, valid only while the source lives.
std::string_view as_text(std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void append_json_string(std::string& out, std::string_view s) { out += text::json_quoted(s); }

}  // namespace

Result<Header, TokenError> parse_header_json(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return fail(std::move(v).error());
    Header h;
    // alg is held apart so the finish check can require it. kid stays empty when it is absent or
    // null.
    std::optional<Algorithm> alg;
    auto f = read_record(
        *v, kHeaderFields, "Header",
        [&](std::size_t k, const Value& x) -> std::optional<Fail> {
            if (k == 0) {
                auto a = read_unit_enum<Algorithm>(x, kAlgorithmNames, "Algorithm");
                if (!a) return std::move(a).error();
                alg = *a;
                return std::nullopt;
            }
            return assign(read_opt_string(x), h.kid);
        },
        [&](const std::vector<bool>& seen, json::Position end) -> std::optional<Fail> {
            if (!seen[0]) return Fail{"missing field `alg`", end};
            return std::nullopt;
        });
    if (f) return fail(json_error(*f));
    // alg is set on both paths that reach here: the object form requires it in finish, and the
    // array form always stores index 0.
    h.alg = *alg;
    return h;
}

Result<Claims, TokenError> parse_claims_json(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return fail(std::move(v).error());
    Claims c;
    auto f = read_record(
        *v, kClaimFields, "Claims",
        [&](std::size_t k, const Value& x) -> std::optional<Fail> {
            switch (k) {
                case 0: return assign(read_string(x), c.uid);
                case 1: return assign(read_opt_string(x), c.cid);
                case 2: return assign(read_rid(x), c.rid);
                case 3: return assign(read_opt_string(x), c.nsp);
                case 4: return assign(read_opt_string(x), c.adr);
                case 5: return assign(read_opt_string(x), c.ups);
                case 6: return assign(read_opt_enum_list<Subject>(x, kSubjectNames, "Subject"), c.sub);
                case 7: return assign(read_opt_enum_list<Audience>(x, kAudienceNames, "Audience"), c.aud);
                case 8: return assign(read_opt_time(x), c.exp);
                case 9: return assign(read_opt_time(x), c.nbf);
                case 10: return assign(read_opt_string_list(x), c.tgs);
                // Index 11 is tsp.
                default: return assign(read_opt_time(x), c.tsp);
            }
        },
        [&](const std::vector<bool>& seen, json::Position end) -> std::optional<Fail> {
            // uid and rid are the only required claims; every other field stays empty when
            // missing.
            if (!seen[0]) return Fail{"missing field `uid`", end};
            if (!seen[2]) return Fail{"missing field `rid`", end};
            return std::nullopt;
        });
    if (f) return fail(json_error(*f));
    return c;
}

// ---------------------------------------------------------------------------------------------------------------
// Claims questions

Result<void, TokenError> Claims::validate(Audience audience, SignedDuration leeway,
                                          std::optional<UtcTime> now) const {
    // When now is given it replaces the clock, so callers can check a token against a fixed time.
    const UtcTime t = now ? *now : UtcTime::now();
    // A subject given as an empty list is refused; an absent subject passes.
    if (sub && !sub->is_one() && sub->many().empty()) return fail(TokenError::of(TokenError::Kind::InvalidSubject));
    if (aud && !aud->contains(audience)) return fail(TokenError::of(TokenError::Kind::InvalidAudience));
    if (nbf) {
        const SignedDuration d = *nbf - t;
        // Example: with leeway 60 seconds, nbf 30 seconds ahead gives d = 30 and passes. nbf 90
        // seconds ahead gives d = 90 > 60, and the error carries 90 seconds.
        if (d > leeway) return fail(TokenError{TokenError::Kind::NotYetValid, {}, d});
    }
    if (exp) {
        const SignedDuration d = t - *exp;
        // This bound is inclusive: with zero leeway a token is already expired when t equals exp,
        // since d = 0 >= 0.
        if (d >= leeway) return fail(TokenError{TokenError::Kind::Expired, {}, d});
    }
    return {};
}

std::optional<std::string> Claims::find_room(std::optional<std::string_view> name) const {
    if (name) {
        // With a name given, only an exact entry in rid matches.
        if (rid.contains(std::string(*name))) return std::string(*name);
        return std::nullopt;
    }
    // Without a name, a room is picked only when exactly one is listed; several rooms or an empty
    // list give nothing.
    if (rid.is_one()) return rid.one();
    if (rid.many().size() == 1) return rid.many()[0];
    return std::nullopt;
}

bool Claims::has_audience(Audience audience, bool fallback) const {
    // fallback is the answer when the token names no audience at all.
    if (!aud) return fallback;
    return aud->contains(audience);
}

std::optional<url::Url> Claims::server_url() const {
    if (!adr) return std::nullopt;
    // adr holds a host and optional port with no scheme, so one is prefixed for parsing. A parse
    // with an empty host is refused.
    auto parsed = url::Url::parse("https://" + *adr);
    if (!parsed.ok() || parsed.value().host().empty()) return std::nullopt;
    return std::move(parsed).value();
}

bool Claims::eq(const Claims& o) const {
    // exp, nbf and tsp are left out, so two claim sets that differ only in their times compare
    // equal.
    return uid == o.uid && cid == o.cid && rid == o.rid && nsp == o.nsp && adr == o.adr && ups == o.ups &&
           sub == o.sub && aud == o.aud && tgs == o.tgs;
}

// ---------------------------------------------------------------------------------------------------------------
// Signing and reading tokens

std::string sign(const std::optional<std::string>& kid, const SigningKey& key, std::span<const std::uint8_t> payload) {
    // The header is built by hand as {"alg":...,"kid":...}, with kid left out when absent;
    // json_quoted quotes and escapes both values.
    std::string header = "{\"alg\":";
    append_json_string(header, to_string(key.algorithm()));
    if (kid) {
        header += ",\"kid\":";
        append_json_string(header, *kid);
    }
    header += "}";
    std::string token = base64::encode_url(header);
    token += ".";
    token += base64::encode_url(payload);
    // The signing input is "<header>.<payload>", the same bytes verify later checks up to the last
    // dot.
    const std::string signing_input = token;
    token += ".";
    // For any algorithm other than EdDSA the signature part stays empty, leaving a trailing dot.
    if (key.algorithm() == Algorithm::EdDSA) token += base64::encode_url(key.sign(as_bytes(signing_input)));
    return token;
}

Result<ParsedToken, TokenError> verify(std::string token, const VerifyOptions& options, std::optional<UtcTime> now) {
    const std::size_t last_dot = token.rfind('.');
    // A token needs two distinct dots. Any extra dots fall into the payload part, since the header
    // ends at the first dot and the signature starts after the last.
    if (last_dot == std::string::npos || last_dot == 0) return fail(TokenError::of(TokenError::Kind::InvalidFormat));
    const std::size_t first_dot = token.find('.');
    if (first_dot == last_dot) return fail(TokenError::of(TokenError::Kind::InvalidFormat));
    const std::string_view text = token;
    const std::string_view header_part = text.substr(0, first_dot);
    const std::string_view payload_part = text.substr(first_dot + 1, last_dot - first_dot - 1);
    const std::string_view signature_part = text.substr(last_dot + 1);

    auto base64_error = [](const base64::DecodeError& e) {
        return TokenError{TokenError::Kind::Base64, e.to_string(), {}};
    };

    auto header_bytes = base64::decode_url(header_part);
    if (!header_bytes) return fail(base64_error(header_bytes.error()));
    // The header is read before any signature check because its alg and kid choose the key.
    auto header = parse_header_json(as_text(*header_bytes));
    if (!header) return fail(std::move(header).error());

    // Without signature options nothing about the signature is checked, not even its Base64.
    if (options.signature) {
        auto signature = base64::decode_url(signature_part);
        if (!signature) return fail(base64_error(signature.error()));
        // Unsigned tokens pass only when accept_unsigned is set; the decoded signature bytes go
        // unused.
        if (header->alg == Algorithm::None) {
            if (!options.signature->accept_unsigned) return fail(TokenError::of(TokenError::Kind::UnsupportedAlgorithm));
        } else {
            const KeySet* keys = options.signature->keys;
            if (!header->kid || keys == nullptr) return fail(TokenError::of(TokenError::Kind::UnknownKeyId));
            auto it = keys->find(*header->kid);
            // The kid must name a key in the set, and that key must be EdDSA; either failure
            // reports UnknownKeyId.
            if (it == keys->end() || it->second.algorithm() != Algorithm::EdDSA) {
                return fail(TokenError::of(TokenError::Kind::UnknownKeyId));
            }
            if (!it->second.verify(as_bytes(text.substr(0, last_dot)), *signature)) {
                return fail(TokenError::of(TokenError::Kind::InvalidSignature));
            }
        }
    }

    // The payload is decoded only after the signature check, so when signatures are checked a
    // token that fails is never parsed for claims.
    auto payload_bytes = base64::decode_url(payload_part);
    if (!payload_bytes) return fail(base64_error(payload_bytes.error()));
    auto claims = parse_claims_json(as_text(*payload_bytes));
    if (!claims) return fail(std::move(claims).error());

    if (options.validation) {
        if (auto r = claims->validate(options.validation->audience, options.validation->leeway, now); !r) {
            return fail(std::move(r).error());
        }
    }
    // token is moved only here, after the last use of the views into it.
    ParsedToken out{std::move(*claims), std::move(token), std::move(header->kid)};
    return out;
}

}  // namespace vask::common::auth
