/*
 * Tests token signing and verification, claim reading and validation, and access keys, mostly by
 * comparing exact error texts. Small helpers build unsigned tokens from raw JSON and reduce a
 * verify result to "ok" or its error text, so each case is one string comparison. Signing cases
 * get keys from generate_access_key and parse_access_key and verify against a KeySet through
 * SignatureCheck. Validation is given a fixed UtcTime, so time checks do not depend on the clock.
 */
#include "vask/common/auth/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vask/common/auth/access_key.h"
#include "vask/common/wire/base64.h"

namespace token = vask::common::auth;
namespace b64 = vask::common::base64;
using vask::common::auth::SignedDuration;
using vask::common::auth::UtcTime;
using Kind = token::TokenError::Kind;

namespace {

// Reads exactly 32 hex pairs, so the input needs at least 64 characters; std::stoi throws on a
// pair that is not hex.
std::array<std::uint8_t, 32> from_hex32(const std::string& hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Writes two lowercase digits per byte, so the output is twice the input size; buf holds two
// digits plus the terminating NUL.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

// An unsigned token over the given header and payload JSON texts.
std::string raw_token(const std::string& header, const std::string& payload, const std::string& sig = "") {
    // The signature part is added as given, not encoded; with the default empty sig the token ends
    // in a dot, the same shape sign() gives with SigningKey::none().
    return b64::encode_url(header) + "." + b64::encode_url(payload) + "." + sig;
}

// The exact text matters: UnsignedTokenHasEmptySignaturePart compares sign() output against its
// encoding.
const std::string kHeaderNone = R"({"alg":"none"})";

// Reduces any verify result to one string so tests compare it with EXPECT_EQ; no options and no
// explicit time by default.
std::string verify_error(const std::string& tok, const token::VerifyOptions& opts = {},
                         std::optional<UtcTime> now = std::nullopt) {
    auto r = token::verify(tok, opts, now);
    if (r.ok()) return "ok";
    return r.error().to_string();
}

// Default options accept alg none, as the unsigned-token test shows, so any error here comes from
// reading the payload JSON.
std::string claims_error(const std::string& payload) { return verify_error(raw_token(kHeaderNone, payload)); }

// On failure this records a non-fatal failure and returns empty Claims, so the rest of the test
// still runs.
token::Claims claims_of(const std::string& payload) {
    auto r = token::verify(raw_token(kHeaderNone, payload));
    EXPECT_TRUE(r.ok()) << payload << ": " << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r->claims : token::Claims{};
}

TEST(Ed25519, MatchesTheReferenceVector) {
    // First test vector of RFC 8032 section 7.1 (empty message).
    const auto seed = from_hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto key = token::SigningKey::ed25519_from_seed(seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = key->sign({});
    EXPECT_EQ(hex(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
              "f0595bbe24655141438e7a100b");
    // A key built from only the public half cannot sign but still accepts the signature made by
    // the full key.
    auto public_only = token::SigningKey::ed25519_from_public(key->public_key());
    ASSERT_TRUE(public_only);
    EXPECT_FALSE(public_only->can_sign());
    EXPECT_TRUE(public_only->verify({}, sig));
}

TEST(TokenSign, UnsignedTokenHasEmptySignaturePart) {
    const std::string tok = token::sign(std::nullopt, token::SigningKey::none(), R"({"uid":"u","rid":"r"})");
    EXPECT_EQ(tok, b64::encode_url(kHeaderNone) + "." + b64::encode_url(R"({"uid":"u","rid":"r"})") + ".");
    // Without options verify accepts the unsigned token and reports no kid.
    auto parsed = token::verify(tok);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->token, tok);
    EXPECT_FALSE(parsed->kid);

    // With a SignatureCheck its second field decides alg none: false refuses it, true accepts it
    // even with an empty KeySet.
    token::KeySet keys;
    token::VerifyOptions strict;
    strict.signature = token::SignatureCheck{&keys, false};
    EXPECT_EQ(verify_error(tok, strict), "algorithm used for signing the token is not supported");
    token::VerifyOptions lenient;
    lenient.signature = token::SignatureCheck{&keys, true};
    EXPECT_EQ(verify_error(tok, lenient), "ok");
}

TEST(TokenSign, SignedTokenVerifiesOnlyWithItsKey) {
    auto access = token::parse_access_key(token::generate_access_key());
    ASSERT_TRUE(access.ok());
    const std::string payload = R"({"uid":"alice","rid":["lobby"],"exp":4102444800})";
    const std::string tok = token::sign(access->key_id, access->key, payload);

    // Header: compact JSON with alg then kid; signature: 64 bytes (86 characters).
    const auto first = tok.find('.');
    // The token is split at its first and last dot; the header is the part before the first.
    const auto last = tok.rfind('.');
    auto header = b64::decode_url(tok.substr(0, first));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(std::string(header->begin(), header->end()), R"({"alg":"EdDSA","kid":")" + access->key_id + "\"}");
    // 64 bytes in unpadded Base64url take 86 characters: 21 groups of 3 bytes give 84, and the
    // last byte gives 2 more.
    EXPECT_EQ(tok.size() - last - 1, 86u);
    EXPECT_EQ(token::sign(access->key_id, access->key, payload), tok);  // deterministic

    // The key is found by the header's kid; below, a different key under the same id fails as a
    // bad signature, not an unknown id.
    token::KeySet keys{{access->key_id, access->key}};
    token::VerifyOptions opts;
    opts.signature = token::SignatureCheck{&keys, false};
    auto parsed = token::verify(tok, opts);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->kid, access->key_id);
    EXPECT_EQ(parsed->claims.uid, "alice");

    // Public half alone verifies too.
    token::KeySet public_keys{{access->key_id, *token::SigningKey::ed25519_from_public(access->key.public_key())}};
    opts.signature = token::SignatureCheck{&public_keys, false};
    EXPECT_EQ(verify_error(tok, opts), "ok");

    auto other = token::parse_access_key(token::generate_access_key());
    token::KeySet wrong{{access->key_id, other->key}};
    opts.signature = token::SignatureCheck{&wrong, false};
    EXPECT_EQ(verify_error(tok, opts), "token has invalid signature");

    // An empty set and a none key under the right id both give unknown key id; the lenient flag
    // does not let a signed token through.
    token::KeySet empty;
    opts.signature = token::SignatureCheck{&empty, false};
    EXPECT_EQ(verify_error(tok, opts), "token with unknown key id");
    token::KeySet none_entry{{access->key_id, token::SigningKey::none()}};
    opts.signature = token::SignatureCheck{&none_entry, true};
    EXPECT_EQ(verify_error(tok, opts), "token with unknown key id");

    // Signed but without a kid in the header.
    opts.signature = token::SignatureCheck{&keys, false};
    // A signed token with no kid cannot be looked up, so it is refused even though the set holds
    // its key.
    EXPECT_EQ(verify_error(token::sign(std::nullopt, access->key, payload), opts), "token with unknown key id");

    // A payload changed after signing, and a signature of the wrong length.
    const std::string tampered = tok.substr(0, first + 1) + b64::encode_url(R"({"uid":"mallory","rid":"lobby"})") +
                                 tok.substr(last);
    EXPECT_EQ(verify_error(tampered, opts), "token has invalid signature");
    // Four more characters add three bytes to the signature; the wrong length is reported as an
    // invalid signature.
    EXPECT_EQ(verify_error(tok + "AAAA", opts), "token has invalid signature");
    // The signature part must be Base64url when it is checked, and is ignored otherwise.
    EXPECT_EQ(verify_error(tok.substr(0, last + 1) + "!!", opts),
              "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)");
    // Without a SignatureCheck the signature part is never decoded, so the bad characters pass.
    EXPECT_EQ(verify_error(tok.substr(0, last + 1) + "!!"), "ok");
}

// The header text is 19 characters and the good payload 28. One '=' after a partial group (19 or
// 30 characters) reads as bad padding; a '=' after the full 28-character payload, or a second '='
// at offset 19, is reported as a symbol at its offset. A four-part token splits into header,
// middle "good.x" and signature "y", so the middle fails at its dot, offset good.size().
TEST(TokenVerify, EveryErrorTextFromATableOfBadInputs) {
    const std::string good = b64::encode_url(R"({"uid":"u","rid":"r"})");
    const std::string hdr = b64::encode_url(kHeaderNone);
    struct Case {
        std::string token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "token is not formatted correctly"},
        {"abc", "token is not formatted correctly"},
        {hdr + "." + good, "token is not formatted correctly"},
        {hdr + "." + good + ".x.y", "token contains invalid base64 encoding (Invalid symbol 46, offset " +
                                        std::to_string(good.size()) + ".)"},
        {hdr + "=." + good + ".", "token contains invalid base64 encoding (Invalid padding)"},
        {hdr + "." + b64::encode_url(R"({"uid":"u","rid":"rr"})") + "=.",
         "token contains invalid base64 encoding (Invalid padding)"},
        {hdr + "." + good + "=.", "token contains invalid base64 encoding (Invalid symbol 61, offset 28.)"},
        {hdr + "==." + good + ".", "token contains invalid base64 encoding (Invalid symbol 61, offset 19.)"},
        {"e." + good + ".", "token contains invalid base64 encoding (Invalid input length: 1)"},
        {"eB." + good + ".", "token contains invalid base64 encoding (Invalid last symbol 66, offset 1.)"},
        {b64::encode_url(R"({"alg":"HS256"})") + "." + good + ".",
         "token contains invalid json (unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 14)"},
        {b64::encode_url(R"({"kid":"k"})") + "." + good + ".",
         "token contains invalid json (missing field `alg` at line 1 column 11)"},
        {b64::encode_url(R"({"alg":"none","alg":"none"})") + "." + good + ".",
         "token contains invalid json (duplicate field `alg` at line 1 column 19)"},
        {b64::encode_url(R"(["none"])") + "." + good + ".",
         "token contains invalid json (invalid length 1, expected struct Header with 2 elements at line 1 column 8)"},
        {b64::encode_url(R"("none")") + "." + good + ".",
         "token contains invalid json (invalid type: string \"none\", expected struct Header at line 1 column 6)"},
        {hdr + "." + b64::encode_url(R"({"uid":"u"})") + ".",
         "token contains invalid json (missing field `rid` at line 1 column 11)"},
        {hdr + "." + b64::encode_url("{\"rid\":\"r\"}\n") + ".",
         "token contains invalid json (missing field `uid` at line 1 column 11)"},
        {hdr + "." + b64::encode_url(R"({"uid":"u","rid":"r"} x)") + ".",
         "token contains invalid json (trailing characters at line 1 column 23)"},
        {hdr + "." + b64::encode_url(R"({"uid":"u","rid":"r")") + ".",
         "token contains invalid json (EOF while parsing an object at line 1 column 20)"},
    };
    // JSON errors give the column where reading stopped, e.g. column 11 at the end of the
    // 11-character {"uid":"u"}.
    for (const auto& c : cases) EXPECT_EQ(verify_error(c.token), c.error) << c.token;

    // The checks that need options.
    auto access = token::parse_access_key(token::generate_access_key());
    token::KeySet keys{{access->key_id, access->key}};
    token::VerifyOptions opts;
    opts.signature = token::SignatureCheck{&keys, false};
    // Sfu audience and zero leeway; now is 1,000,000 s, so nbf 1000005 is 5 s early and exp 999990
    // is 10 s late.
    opts.validation = token::Validation{token::Audience::Sfu, SignedDuration{}};
    const UtcTime now{1'000'000, 0};
    auto signed_with = [&](const std::string& payload) { return token::sign(access->key_id, access->key, payload); };
    // The lenient flag is false here, so the unsigned token is refused on its algorithm before any
    // claim check.
    const std::vector<Case> checked = {
        {raw_token(kHeaderNone, R"({"uid":"u","rid":"r"})"), "algorithm used for signing the token is not supported"},
        {token::sign(std::string("nope"), access->key, R"({"uid":"u","rid":"r"})"), "token with unknown key id"},
        {signed_with(R"({"uid":"u","rid":"r"})") + "A", "token has invalid signature"},
        {signed_with(R"({"uid":"u","rid":"r","sub":[]})"), "token has invalid subject"},
        {signed_with(R"({"uid":"u","rid":"r","aud":"gateway"})"), "token has invalid audience"},
        {signed_with(R"({"uid":"u","rid":"r","nbf":1000005})"), "token is not yet valid; PT5S too early"},
        {signed_with(R"({"uid":"u","rid":"r","exp":999990})"), "token has expired; PT10S too late"},
        {signed_with(R"({"uid":"u","rid":"r","exp":1000001,"nbf":999999,"aud":["gateway","sfu"],"sub":"connect"})"),
         "ok"},
    };
    for (const auto& c : checked) EXPECT_EQ(verify_error(c.token, opts, now), c.error) << c.token;
}

TEST(TokenClaims, JsonReadingRules) {
    struct Case {
        std::string payload;
        std::string error;  // "ok" when the payload reads
    };
    const std::vector<Case> cases = {
        {R"({"uid":"u","rid":"r"})", "ok"},
        {R"({"uid":"u","rid":"r","exp":null,"unknown":{"deep":[1,2,{"x":null}]},"unknown":1})", "ok"},
        {R"({"uid":"u","rid":"r","exp":1.5})",
         "invalid type: floating point `1.5`, expected a unix timestamp in seconds at line 1 column 30"},
        {R"({"uid":"u","rid":"r","exp":1e3})",
         "invalid type: floating point `1000.0`, expected a unix timestamp in seconds at line 1 column 30"},
        {R"({"uid":"u","rid":"r","exp":"5"})",
         "invalid type: string \"5\", expected a unix timestamp in seconds at line 1 column 30"},
        {R"({"uid":"u","rid":"r","exp":9223372036854775807})",
         "value is not a legal timestamp: 9223372036854775807 at line 1 column 46"},
        {R"({"uid":"u","rid":"r","nbf":-9223372036854775808})",
         "value is not a legal timestamp: -9223372036854775808 at line 1 column 47"},
        {R"({"uid":"u","rid":"r","tsp":18446744073709551615})",
         "value is not a legal timestamp: 18446744073709551615 at line 1 column 47"},
        {R"({"uid":"u","rid":"r","tsp":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected a unix timestamp in seconds at line 1 "
         "column 47"},
        {R"({"uid":5,"rid":"r"})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"uid":null,"rid":"r"})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"uid":"u","rid":5})", "data did not match any variant of untagged enum OneOrMany at line 1 column 18"},
        {R"({"uid":"u","rid":["a",1]})",
         "data did not match any variant of untagged enum OneOrMany at line 1 column 24"},
        {R"({"uid":"u","rid":"r","aud":"client"})",
         "data did not match any variant of untagged enum OneOrMany at line 1 column 35"},
        {R"({"uid":"u","rid":"r","uid":"v"})", "duplicate field `uid` at line 1 column 26"},
        {R"({"uid":"u","rid":"r","tgs":"t"})", "invalid type: string \"t\", expected a sequence at line 1 column 30"},
        {R"(["u",null,"r",null,null,null,null,null,null,null,null,null])", "ok"},
        {R"(["u",null,"r"])", "invalid length 3, expected struct Claims with 12 elements at line 1 column 14"},
        {"true", "invalid type: boolean `true`, expected struct Claims at line 1 column 4"},
        {R"({"uid":"\u00e9\ud83d\ude00","rid":"r"})", "ok"},
        {"{\"uid\":\"\xff\",\"rid\":\"r\"}", "invalid unicode code point at line 1 column 9"},
        {R"({"uid":"\ude00","rid":"r"})", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"uid":"u","rid":"r",})", "trailing comma at line 1 column 22"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        // Adds the common prefix so the table lists only the inner text.
        const std::string expected = c.error == "ok" ? "ok" : "token contains invalid json (" + c.error + ")";
        EXPECT_EQ(claims_error(c.payload), expected) << c.payload;
    }

    // sub given as an object reads as a single value; negative exp is allowed.
    const auto full = claims_of(
        R"({"uid":"u","cid":"c","rid":["a","b"],"nsp":"n","adr":"h:1","ups":"p","sub":{"connect":null},)"
        R"("aud":["sfu"],"exp":-5,"nbf":7,"tgs":["x"],"tsp":9})");
    EXPECT_EQ(full.cid, "c");
    EXPECT_EQ(full.rid.many(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(full.sub && full.sub->is_one());
    EXPECT_EQ(full.aud->many(), std::vector<token::Audience>{token::Audience::Sfu});
    EXPECT_EQ(full.exp->secs, -5);
    EXPECT_EQ(full.nbf->secs, 7);
    EXPECT_EQ(full.tsp->secs, 9);
    EXPECT_EQ(*full.tgs, std::vector<std::string>{"x"});

    // An explicit null exp counts as absent, and expiry() then reports UtcTime::latest().
    const auto minimal = claims_of(R"({"uid":"u","rid":"r","exp":null})");
    EXPECT_FALSE(minimal.cid || minimal.sub || minimal.aud || minimal.exp || minimal.nbf || minimal.tgs || minimal.tsp);
    EXPECT_EQ(minimal.expiry(), UtcTime::latest());
}

// exp 100 and nbf 50. The reported difference is now minus exp or nbf minus now, without the
// leeway, while the leeway moves the cut-off: at 100.0 the token has expired by zero, at 101 with
// 1 s leeway it is 1 s late, and with -5 s leeway it expires at 95, so 97 is reported as -3 s. nbf
// is inclusive: 50.0 passes and 45 passes with 5 s leeway.
TEST(TokenClaims, ValidateBoundariesAndDurations) {
    auto c = claims_of(R"({"uid":"u","rid":"r","exp":100,"nbf":50})");
    const SignedDuration zero{};
    auto err = [&](UtcTime now, SignedDuration leeway = {}) {
        auto r = c.validate(token::Audience::Sfu, leeway, now);
        return r.ok() ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(err({100, 0}), "token has expired; P0D too late");
    EXPECT_EQ(err({99, 999'999'999}), "ok");
    EXPECT_EQ(err({50, 0}), "ok");
    EXPECT_EQ(err({48, 500'000'000}), "token is not yet valid; PT1.5S too early");
    EXPECT_EQ(err({101, 250'000'000}), "token has expired; PT1.25S too late");
    EXPECT_EQ(err({100, 0}, SignedDuration::seconds(1)), "ok");
    EXPECT_EQ(err({101, 0}, SignedDuration::seconds(1)), "token has expired; PT1S too late");
    EXPECT_EQ(err({45, 0}, SignedDuration::seconds(5)), "ok");
    // A negative leeway makes a token expire before exp.
    EXPECT_EQ(err({97, 0}, SignedDuration::seconds(-5)), "token has expired; -PT3S too late");
    EXPECT_EQ(err({96, 500'000'000}, SignedDuration::seconds(-5)), "token has expired; -PT3.5S too late");

    // Extremes of the time range: the differences stay exact.
    auto far = claims_of(R"({"uid":"u","rid":"r","exp":-8334632851200,"nbf":8210266876799})");
    auto r = far.validate(token::Audience::Sfu, SignedDuration::seconds(-9'000'000'000'000'000'000), UtcTime{0, 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "token is not yet valid; PT8210266876799S too early");
    r = far.validate(token::Audience::Sfu, zero, UtcTime::latest());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "token has expired; PT16544899727999.999999999S too late");

    EXPECT_EQ(SignedDuration::normalised(12, 250'000'000).to_iso8601(), "PT12.25S");
    // A negative duration carries its sign before the P, and zero prints as P0D.
    EXPECT_EQ(SignedDuration::normalised(0, -1).to_iso8601(), "-PT0.000000001S");
    EXPECT_EQ(SignedDuration::normalised(0, 0).to_iso8601(), "P0D");
}

TEST(TokenClaims, RoomAudienceAddressAndIdentity) {
    const auto one = claims_of(R"({"uid":"u","rid":"lobby"})");
    const auto list_one = claims_of(R"({"uid":"u","rid":["lobby"]})");
    const auto two = claims_of(R"({"uid":"u","rid":["a","b"]})");
    const auto none = claims_of(R"({"uid":"u","rid":[]})");
    // A lone room, as a string or a one-element list, is returned when none is asked for; two
    // rooms or none give nullopt, and a requested room must match exactly, case and length.
    EXPECT_EQ(one.find_room(std::nullopt), "lobby");
    EXPECT_EQ(list_one.find_room(std::nullopt), "lobby");
    EXPECT_EQ(two.find_room(std::nullopt), std::nullopt);
    EXPECT_EQ(none.find_room(std::nullopt), std::nullopt);
    EXPECT_EQ(two.find_room("b"), "b");
    EXPECT_EQ(two.find_room("B"), std::nullopt);
    EXPECT_EQ(one.find_room("lobby"), "lobby");
    EXPECT_EQ(one.find_room("lobb"), std::nullopt);

    const auto empty_aud = claims_of(R"({"uid":"u","rid":"r","aud":[]})");
    const auto sfu = claims_of(R"({"uid":"u","rid":"r","aud":"sfu"})");
    // The second argument is the answer when aud is absent, so one gives d; an empty aud list
    // never matches.
    for (bool d : {false, true}) {
        EXPECT_FALSE(empty_aud.has_audience(token::Audience::Gateway, d));
        EXPECT_FALSE(empty_aud.has_audience(token::Audience::Sfu, d));
        EXPECT_EQ(one.has_audience(token::Audience::Gateway, d), d);
        EXPECT_TRUE(sfu.has_audience(token::Audience::Sfu, d));
        EXPECT_FALSE(sfu.has_audience(token::Audience::Gateway, d));
    }

    EXPECT_FALSE(one.server_url());
    // A host:port address becomes an https URL with a trailing slash; a bracketed IPv6 host may
    // omit the port.
    auto url = claims_of(R"({"uid":"u","rid":"r","adr":"voice.example.com:4433"})").server_url();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "voice.example.com");
    EXPECT_EQ(url->written_port(), 4433);
    EXPECT_EQ(url->href(), "https://voice.example.com:4433/");
    auto v6 = claims_of(R"({"uid":"u","rid":"r","adr":"[::1]"})").server_url();
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_FALSE(v6->written_port());
    // Refused: empty, a space, a port out of range, and a port that is not a number.
    for (const char* bad : {"", "a b", "host:99999", "host:port"}) {
        EXPECT_FALSE(claims_of(std::string(R"({"uid":"u","rid":"r","adr":")") + bad + "\"}").server_url()) << bad;
    }

    const auto a = claims_of(R"({"uid":"u","rid":"r","aud":"sfu","exp":1,"nbf":2,"tsp":3,"tgs":["t"]})");
    const auto b = claims_of(R"({"uid":"u","rid":"r","aud":"sfu","exp":9,"tgs":["t"]})");
    // a and b differ only in exp, nbf and tsp and still compare equal; string against list form,
    // aud form, an extra cid or another uid make eq false.
    EXPECT_TRUE(a.eq(b));
    EXPECT_FALSE(one.eq(list_one));
    EXPECT_FALSE(a.eq(claims_of(R"({"uid":"u","rid":"r","aud":["sfu"],"tgs":["t"]})")));
    EXPECT_FALSE(a.eq(claims_of(R"({"uid":"u","rid":"r","aud":"sfu","tgs":["t"],"cid":"c"})")));
    EXPECT_FALSE(a.eq(claims_of(R"({"uid":"v","rid":"r","aud":"sfu","tgs":["t"]})")));
}

TEST(AccessKey, GeneratedKeysReadBackWithStableIds) {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Pins crc8 over the ASCII digits 1 to 9 to a fixed value.
    EXPECT_EQ(token::crc8(digits), 0xF7);

    const std::string text = token::generate_access_key();
    // 44 unpadded characters hold 33 bytes: byte 0 and the 32-byte seed.
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto first = token::parse_access_key(text);
    ASSERT_TRUE(first.ok());
    auto again = token::parse_access_key(text);
    EXPECT_EQ(first->key_id, again->key_id);
    EXPECT_EQ(first->key.public_key(), again->key.public_key());
    ASSERT_EQ(first->key_id.size(), 12u);
    // The key text and its id start with the same two pinned characters.
    for (const std::string& s : {text, first->key_id}) {
        EXPECT_EQ(s[0], 'A');
        EXPECT_TRUE((s[1] >= 'Q' && s[1] <= 'Z') || (s[1] >= 'a' && s[1] <= 'f')) << s;
    }
    EXPECT_NE(token::generate_access_key(), text);

    // The seed is bytes 1 to 32, the check byte included.
    auto raw = *b64::decode_standard(text);
    auto from_seed = token::SigningKey::ed25519_from_seed(std::span<const std::uint8_t, 32>(raw.data() + 1, 32));
    EXPECT_EQ(from_seed->public_key(), first->key.public_key());
    // The id comes from the public key alone, which is why parsing the same text twice gives the
    // same id.
    EXPECT_EQ(token::key_id_of(first->key.public_key()), first->key_id);
}

TEST(AccessKey, RefusesDamagedKeys) {
    auto raw = *b64::decode_standard(token::generate_access_key());
    const std::string bad_format = "token is not formatted correctly";
    auto parse_raw = [](const vask::common::BytesMut& b) {
        auto r = token::parse_access_key(b64::encode_standard(b));
        return r.ok() ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(parse_raw(raw), "ok");
    // Each single-bit change from byte 1 on is refused with the format error, as are a changed
    // byte 0, a shorter and a longer key.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        auto damaged = raw;
        damaged[i] ^= 0x01;
        EXPECT_EQ(parse_raw(damaged), bad_format) << i;
    }
    auto v2 = raw;
    v2[0] = 0x02;
    EXPECT_EQ(parse_raw(v2), bad_format);
    EXPECT_EQ(parse_raw(vask::common::BytesMut(raw.begin(), raw.end() - 1)), bad_format);
    auto longer = raw;
    longer.push_back(0);
    EXPECT_EQ(parse_raw(longer), bad_format);

    const std::string text = b64::encode_standard(raw);
    auto err = [](const std::string& t) {
        auto r = token::parse_access_key(t);
        return r.ok() ? std::string("ok") : r.error().to_string();
    };
    // Key text uses the standard alphabet: '-' from the URL alphabet is refused at offset 10, 43
    // characters give a padding error, 45 a length error, and empty text the format error.
    EXPECT_EQ(err("!" + text.substr(1)), "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)");
    EXPECT_EQ(err(text.substr(0, 10) + "-" + text.substr(11)),
              "token contains invalid base64 encoding (Invalid symbol 45, offset 10.)");
    EXPECT_EQ(err(text.substr(0, 43)), "token contains invalid base64 encoding (Invalid padding)");
    EXPECT_EQ(err(text + "A"), "token contains invalid base64 encoding (Invalid input length: 45)");
    EXPECT_EQ(err(""), bad_format);
}

}  // namespace
