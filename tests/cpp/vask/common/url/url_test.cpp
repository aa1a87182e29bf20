// Tests of URL parsing and writing: cases from the browsers' URL rules (valid and failing), the parts of a URL,
// ports and their defaults, equality as connection keys, and the redacted form for logs.
#include "vask/common/url/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vask/common/url/domain_to_ascii.h"

namespace vask::common::url {
namespace {

using namespace std::string_view_literals;

struct ValidCase {
    std::string_view input;
    std::string_view href;
};

// Parses and checks the canonical text, and that the canonical text reads back as itself.
void expect_href(const ValidCase& c) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << "input: " << c.input << " failed with " << url.error().to_string();
    EXPECT_EQ(url->href(), c.href) << "input: " << c.input;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << "href: " << url->href();
    EXPECT_EQ(again->href(), url->href());
}

struct RefusedCase {
    std::string_view input;
    std::string_view reason;  // the failure's short name
};

// Refuses the input with that reason.
void expect_refused(const RefusedCase& c) {
    auto url = Url::parse(c.input);
    if (url.ok()) {
        ADD_FAILURE() << "input: " << c.input << " parsed as " << url->href();
        return;
    }
    EXPECT_EQ(url.error().to_string(), c.reason) << "input: " << c.input;
}

TEST(Url, SchemesAndInputCleanup) {
    const ValidCase cases[] = {
        {"https://example.com", "https://example.com/"},
        {"HTTPS://EXAMPLE.COM/A?B#C", "https://example.com/A?B#C"},
        {"\x00\x1b\x04\x12 http://example.com/\x1f \r "sv, "http://example.com/"},
        {"h\tt\nt\rp://h\to\ns\rt:9\t0\n0\r0/p\ta\nt\rh?q\tu\ne\rry#f\tr\na\rg", "http://host:9000/path?query#frag"},
        {"https:example.org", "https://example.org/"},              // slashes missing
        {"https://////example.com///", "https://example.com///"},  // extra slashes
        {"http:\\\\foo.com\\", "http://foo.com/"},                 // backslashes in a special URL
        {"http:\\\\a\\b:c\\d@foo.com\\", "http://a/b:c/d@foo.com/"},
        {"ws:/example.com/", "ws://example.com/"},
        {"a1234567890-+.:foo/bar", "a1234567890-+.:foo/bar"},
        {"madeupscheme:/example.com/", "madeupscheme:/example.com/"},
        {"sc:", "sc:"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, Credentials) {
    const ValidCase cases[] = {
        {"http://user:pass@foo:21/bar;par?b#c", "http://user:pass@foo:21/bar;par?b#c"},
        {"https://test:@test", "https://test@test/"},
        {"https://:@test", "https://test/"},
        {"http://::@c@d:2", "http://:%3A%40c@d:2/"},
        {"https://@test@test@example:800/", "https://%40test%40test@example:800/"},
        {"http://&a:foo(b]c@d:2/", "http://&a:foo(b%5Dc@d:2/"},
        {"http://foo:\xF0\x9F\x92\xA9@example.com/bar", "http://foo:%F0%9F%92%A9@example.com/bar"},
        {"wss:// !\"$%&'()*+,-.;<=>@[]^_`{|}~@host/",
         "wss://%20!%22$%&'()*+,-.%3B%3C%3D%3E%40%5B%5D%5E_%60%7B%7C%7D~@host/"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, Ports) {
    const ValidCase cases[] = {
        {"http://f:/c", "http://f/c"},
        {"http://f:0/c", "http://f:0/c"},
        {"http://f:00000000000000000000080/c", "http://f/c"},
        {"https://example.com:443/", "https://example.com/"},  // default port dropped
        {"https://example.com:80/", "https://example.com:80/"},
        {"wss://h:443", "wss://h/"},
        {"ftp://h:21/", "ftp://h/"},
        {"non-special://[1:2::3]:80/", "non-special://[1:2::3]:80/"},
        {"https://h:65535", "https://h:65535/"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, DomainsAndIpv4) {
    const ValidCase cases[] = {
        {"http://ExAmPlE.CoM", "http://example.com/"},
        {"https://EXAMPLE%2Ecom", "https://example.com/"},  // percent-decoded, then lower-cased
        {"http://./", "http://./"},
        {"http://../", "http://../"},
        {"http://!\"$&'()*+,-.;=_`{}~/", "http://!\"$&'()*+,-.;=_`{}~/"},
        {"https://xn--fa-hia.example/", "https://xn--fa-hia.example/"},
        {"https://XN--FA-HIA.example/", "https://xn--fa-hia.example/"},
        {"http://192.168.257.com", "http://192.168.257.com/"},  // last label not a number: a domain
        {"http://0x7f.0.0.0x7g", "http://0x7f.0.0.0x7g/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://192.168.257", "http://192.168.1.1/"},
        {"http://999999999", "http://59.154.201.255/"},
        {"http://4294967295", "http://255.255.255.255/"},
        {"http://0xffffffff", "http://255.255.255.255/"},
        {"https://0x.0x.0", "https://0.0.0.0/"},
        {"http://0", "http://0.0.0.0/"},
        {"http://0177.0.0.01", "http://127.0.0.1/"},  // octal
        {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/"},
    };
    for (const auto& c : cases) expect_href(c);
}

// A domain with characters outside ASCII or an "xn--" label is converted as a whole the way browsers do (UTS #46,
// non-transitional): mapped, normalised, split on dots, checked and written as Punycode.
TEST(Url, InternationalDomainNames) {
    const ValidCase cases[] = {
        {"https://fa\u00DF.example/", "https://xn--fa-hia.example/"},  // non-transitional: "\u00DF" is not "ss"
        {"https://b\u00FCcher.de", "https://xn--bcher-kva.de/"},
        {"https://\u0441\u0430\u0439\u0442.\u0440\u0444", "https://xn--80aswg.xn--p1ai/"},
        {"https://\uFF21.com", "https://a.com/"},  // full-width letter
        {"https://B\u00DCCHER.de", "https://xn--bcher-kva.de/"},
        {"https://bu\u0308cher.de", "https://xn--bcher-kva.de/"},  // decomposed, normalised
        {"https://b%C3%BCcher.de", "https://xn--bcher-kva.de/"},    // percent-decoded first
        {"https://b\u00FCcher.de.", "https://xn--bcher-kva.de./"},
        {"https://\uFF41\uFF0E\uFF42\u3002c", "https://a.b.c/"},  // full-width and ideographic dots
        {"https://\u05D0\u05D1.example", "https://xn--4dbc.example/"},
        {"https://\u0627\u0644\u200C\u0628.example", "https://xn--mgbc7fy07j.example/"},  // a joiner in its context
        {"https://a\u00ADb.example", "https://ab.example/"},  // a soft hyphen is dropped
        {"https://ab--c.-x-.b\u00FCcher.de", "https://ab--c.-x-.xn--bcher-kva.de/"},  // no hyphen rules
        {"https://xn--n3h.b\u00FCcher.de", "https://xn--n3h.xn--bcher-kva.de/"},
        {"https://\uFF11\uFF12\uFF17.0.0.1:8443", "https://127.0.0.1:8443/"},  // full-width digits: an IPv4 address
        // No hyphen rules and no limit on a label's length, and symbols are allowed like letters.
        {"https://b\u00FC--cher.de/", "https://xn--b--cher-n2a.de/"},
        {"https://-b\u00FCcher.de/", "https://xn---bcher-4ya.de/"},
        {"https://\u2603.example/", "https://xn--n3h.example/"},
        {"https://\u00FCaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/",
         "https://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-hng.example/"},
        // One name in two spellings, ASCII dots and an ideographic one, gets one answer.
        {"https://xn--ls8h.la/", "https://xn--ls8h.la/"},  // an "xn--" label of a symbol
        {"https://xn--ls8h\u3002la/", "https://xn--ls8h.la/"},
    };
    for (const auto& c : cases) expect_href(c);

    // The name as a whole has no length limit (nor has an ASCII one), nor has a label.
    const std::string label(63, 'a');
    const std::string long_name = label + "." + label + "." + label + "." + label + ".b\u00FCcher";
    expect_href({"https://" + long_name, "https://" + label + "." + label + "." + label + "." + label +
                 ".xn--bcher-kva/"});
    const std::string label64(64, 'a');
    expect_href({"https://" + label64 + ".example/", "https://" + label64 + ".example/"});
    expect_href({"https://" + label64 + "\u3002example/", "https://" + label64 + ".example/"});

    // Huge names end promptly, within bounds far beyond any name a resolver takes: the library converts at most
    // 1000 characters to one label and decodes at most 2000 characters of Punycode after "xn--", and a name with
    // characters outside ASCII may be at most 64 KiB long (rewriting its labels costs time that grows with the
    // square of their number). A name of 30 KB is still converted, and its ASCII form of 80 KB reads back.
    std::string labels, encoded_labels;
    for (int i = 0; i < 10000; ++i) {
        labels += "\u00FC.";
        encoded_labels += "xn--tda.";
    }
    expect_href({"https://" + labels + "example/", "https://" + encoded_labels + "example/"});
    std::string too_many_labels = labels;
    while (too_many_labels.size() <= kMaxInternationalDomainLength) too_many_labels += labels;
    const std::string huge_label(100000, 'a');
    const std::string refused_inputs[] = {
        "https://" + too_many_labels + "example/",
        "https://" + huge_label + "\u00FC.example/",
        "https://xn--4gq" + huge_label + ".example/",  // Punycode for 100001 times "\u4E00"
    };
    for (const auto& input : refused_inputs) expect_refused({input, "domain-to-ASCII"});

    const RefusedCase failures[] = {
        {"https://x\u200Dy.example/", "domain-to-ASCII"},    // a joiner out of its context
        {"https://a\u05D0.example/", "domain-to-ASCII"},     // left-to-right and right-to-left letters in a label
        {"https://1\u05D0.example/", "domain-to-ASCII"},     // a right-to-left label that starts with a digit
        {"https://\u0301a.example/", "domain-to-ASCII"},     // a leading combining mark
        {"https://\uFFFDa.example/", "domain-to-ASCII"},     // a disallowed character
        {"https://b%FCcher.de/", "domain-to-ASCII"},         // not UTF-8 once percent-decoded
        {"https://\uFF58\uFF4E--ab.example/", "domain-to-ASCII"},  // maps to "xn--ab", which is not Punycode
        {"https://\uFF05\uFF14\uFF11.com/", "domain-invalid-code-point"},  // maps to "%41"
        {"https://a\uFF1Cb.example/", "domain-invalid-code-point"},        // maps to "<"
        {"https://b\u00FC%00cher.de/", "domain-invalid-code-point"},
        // "xn--" labels are decoded and held to the same rules as the labels they stand for, whether the name is
        // written with ASCII dots and letters or with ideographic or full-width ones.
        {"https://xn--a.example/", "domain-to-ASCII"},  // decodes to U+0080, a control
        {"https://xn--a\u3002example/", "domain-to-ASCII"},
        {"https://XN--A.example/", "domain-to-ASCII"},
        {"https://\uFF58n--a.example/", "domain-to-ASCII"},
        {"https://xn--a-wbb.example/", "domain-to-ASCII"},  // decodes to a leading combining mark
        {"https://xn--a-wbb\uFF0Eexample/", "domain-to-ASCII"},
        // A name with a right-to-left label holds every label to the bidirectional rules: "0a" may not start
        // with a digit there.
        {"https://0a.xn--4db/", "domain-to-ASCII"},
        {"https://0a.\u05D0/", "domain-to-ASCII"},
    };
    for (const auto& c : failures) expect_refused(c);
}

// One converter serves the whole process: threads that parse international names at once, from its first use
// on, get the answers a single thread gets.
TEST(Url, InternationalDomainNamesOnManyThreads) {
    struct Case {
        std::string_view input;
        std::string_view answer;  // the canonical text, or the failure's name
    };
    const Case cases[] = {
        {"https://B\u00DCCHER.de/", "https://xn--bcher-kva.de/"},
        {"https://\uFF41\u3002b/", "https://a.b/"},
        {"https://xn--ls8h.la/", "https://xn--ls8h.la/"},
        {"https://xn--a.example/", "domain-to-ASCII"},
        {"https://0a.\u05D0/", "domain-to-ASCII"},
    };
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                for (const auto& c : cases) {
                    auto url = Url::parse(c.input);
                    if ((url.ok() ? url->href() : url.error().to_string()) != c.answer) wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Url, Ipv6) {
    const ValidCase cases[] = {
        {"http://[1:0::]", "http://[1::]/"},
        {"http://[0:0::1]", "http://[::1]/"},
        {"http://[::]", "http://[::]/"},
        {"http://[ABCD::EF]", "http://[abcd::ef]/"},
        {"http://[::127.0.0.1]", "http://[::7f00:1]/"},
        {"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
        {"http://[2001::1]:80", "http://[2001::1]/"},
        {"http://[0:f:0:0:f:f:0:0]", "http://[0:f::f:f:0:0]/"},  // the first of two equal zero runs
        {"http://[0:1:0:1:0:1:0:1]", "http://[0:1:0:1:0:1:0:1]/"},  // single zeros stay
        {"http://[1:2:3:4:5:6:7::]", "http://[1:2:3:4:5:6:7:0]/"},
        {"non-special://[1:2:0:0:5:0:0:0]/", "non-special://[1:2:0:0:5::]/"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, OpaqueHostsOfOtherSchemes) {
    const ValidCase cases[] = {
        {"sc://fa\xC3\x9F.ExAmPlE/", "sc://fa%C3%9F.ExAmPlE/"},  // kept as written, encoded
        {"non-special://H%4fSt/path", "non-special://H%4fSt/path"},
        {"sc://%/", "sc://%/"},
        {"foo://", "foo://"},
        {"sc://\xC3\xB1?x", "sc://%C3%B1?x"},
        {"sc://a\x01" "b/", "sc://a%01b/"},
        {"redis://foo:bar@somehost:6379/0?baz=bam&qux=baz", "redis://foo:bar@somehost:6379/0?baz=bam&qux=baz"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, Paths) {
    const ValidCase cases[] = {
        {"http://example.com/././foo", "http://example.com/foo"},
        {"https://EXAMPLE.com/../x", "https://example.com/x"},
        {"http://example.com/foo/%2e%2E/bar", "http://example.com/bar"},
        {"http://example.com/foo/..", "http://example.com/"},
        {"http://example.com/a/./", "http://example.com/a/"},
        {"http://f:21/ b ? d # e ", "http://f:21/%20b%20?%20d%20#%20e"},
        {"http://`{}:`{}@h/`{}?`{}", "http://%60%7B%7D:%60%7B%7D@h/%60%7B%7D?`{}"},
        {"https://example.org//", "https://example.org//"},
        {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
        {"https://example/%?%#%", "https://example/%?%#%"},
        {"http://h/\xE4\xB8\xAD", "http://h/%E4%B8%AD"},
        {"non-spec:/.//", "non-spec:/.//"},
        {"non-spec:/a/..//path", "non-spec:/.//path"},  // "/." keeps "//path" from reading as a host
        {"foo://///////bar.com/", "foo://///////bar.com/"},
        {"foo:////://///", "foo:////://///"},
        {"sc:\\../", "sc:\\../"},  // "\" is no separator in other schemes
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, OpaquePaths) {
    const ValidCase cases[] = {
        {"lolscheme:x x#x x", "lolscheme:x x#x%20x"},
        {"sc:a ?b", "sc:a%20?b"},
        {"urn:ietf:rfc:2648", "urn:ietf:rfc:2648"},
        {"sc::a@example.net", "sc::a@example.net"},
        {"wow:%NBD", "wow:%NBD"},
        {"non-special:cannot-be-a-base-url-\x00\x01\x1F\x1E\x7E\x7F\xC2\x80"sv,
         "non-special:cannot-be-a-base-url-%00%01%1F%1E~%7F%C2%80"},
        {"blob:https://example.com:443/", "blob:https://example.com:443/"},
        {"data:text/html,test#test", "data:text/html,test#test"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, QueriesAndFragments) {
    const ValidCase cases[] = {
        {"http://host/?'", "http://host/?%27"},  // "'" is encoded only in special queries
        {"notspecial://host/?'", "notspecial://host/?'"},
        {"http://foo/path;a??e#f#g", "http://foo/path;a??e#f#g"},
        {"http://foo.bar/baz?qux#foo\x08" "bar", "http://foo.bar/baz?qux#foo%08bar"},
        {"http://example.org/test?\"", "http://example.org/test?%22"},
        {"http://example.org/test?#", "http://example.org/test?#"},
        {"https://www.example.com/path{\x7Fpath.html?query'\x7F=query#fragment<\x7F" "fragment",
         "https://www.example.com/path%7B%7Fpath.html?query%27%7F=query#fragment%3C%7Ffragment"},
        {"https://x/\xEF\xBF\xBD?\xEF\xBF\xBD#\xEF\xBF\xBD", "https://x/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
        {"https://x/\xFF?\xC3", "https://x/%EF%BF%BD?%EF%BF%BD"},  // bytes that are not UTF-8 read as U+FFFD
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, FileUrls) {
    const ValidCase cases[] = {
        {"file:///C|/demo", "file:///C:/demo"},
        {"file://loc%61lhost/", "file:///"},
        {"file:c:/my-secret-folder", "file:///c:/my-secret-folder"},
        {"file://c:/x", "file:///c:/x"},
        {"file:///c:/../..", "file:///c:/"},  // ".." stops at the drive letter
        {"file://host/share", "file://host/share"},
        {"file:foo", "file:///foo"},
        {"FILE://EXAMPLE.COM/x", "file://example.com/x"},
    };
    for (const auto& c : cases) expect_href(c);
}

TEST(Url, FailuresCarryTheirReason) {
    const RefusedCase cases[] = {
        {"", "missing-scheme-non-relative-URL"},
        {"example", "missing-scheme-non-relative-URL"},
        {"1http://x", "missing-scheme-non-relative-URL"},
        {"//host/path", "missing-scheme-non-relative-URL"},
        {"\xF0\x9F\x92\xA9", "missing-scheme-non-relative-URL"},
        {"https://", "host-missing"},  // an empty gateway address after "https://" is put in front
        {"http://?", "host-missing"},
        {"https://#fragment", "host-missing"},
        {"https://:443", "host-missing"},
        {"https://user:pass@", "host-missing"},
        {"http://@:www.example.com", "host-missing"},
        {"sc://@/", "host-missing"},
        {"sc://:12/", "host-missing"},
        {"https://example.org:70000", "port-out-of-range"},
        {"http://f:18446744073709551697/c", "port-out-of-range"},
        {"non-special://f:999999/c", "port-out-of-range"},
        {"https://example.org:7z", "port-invalid"},
        {"http://f: /c", "port-invalid"},
        {"http://[1::2]:3:4", "port-invalid"},
        {"https://example.com:demo", "port-invalid"},
        {"https://ex ample.org/", "domain-invalid-code-point"},
        {"https://exa%23mple.org", "domain-invalid-code-point"},
        {"http://a%b/", "domain-invalid-code-point"},
        {"http://ho%00st/", "domain-invalid-code-point"},
        {"http://a<b", "domain-invalid-code-point"},
        {"http://a\x7F" "b/", "domain-invalid-code-point"},
        {"https://x\u200Dy.example/", "domain-to-ASCII"},  // a joiner out of its context
        {"https://%EF%BF%BD", "domain-to-ASCII"},
        {"https://example.com%80/", "domain-to-ASCII"},
        {"https://xn--/", "domain-to-ASCII"},
        {"https://xn--a-/", "domain-to-ASCII"},     // decodes to ASCII only
        {"https://a.xn--ab!/", "domain-to-ASCII"},  // not Punycode
        {"sc://a b/", "host-invalid-code-point"},
        {"foo://exa[mple.org", "host-invalid-code-point"},
        {"asdf://%43|/", "host-invalid-code-point"},
        {"sc://a^b", "host-invalid-code-point"},
        {"https://1.2.3.4.5/", "IPv4-too-many-parts"},
        {"https://test.42", "IPv4-non-numeric-part"},
        {"http://1..2", "IPv4-non-numeric-part"},
        {"http://09", "IPv4-non-numeric-part"},
        {"https://255.255.4000.1", "IPv4-out-of-range-part"},
        {"http://256.256.256.256", "IPv4-out-of-range-part"},
        {"http://4294967296", "IPv4-out-of-range-part"},
        {"http://0xffffffff1", "IPv4-out-of-range-part"},
        {"http://192.168.0.257", "IPv4-out-of-range-part"},
        {"https://[::1", "IPv6-unclosed"},
        {"non-special://[:80/", "IPv6-unclosed"},
        {"https://[:1]", "IPv6-invalid-compression"},
        {"https://[1:2:3:4:5:6:7:8:9]", "IPv6-too-many-pieces"},
        {"https://[1::1::1]", "IPv6-multiple-compression"},
        {"https://[1:2:3!:4]", "IPv6-invalid-code-point"},
        {"https://[1:2:3:]", "IPv6-invalid-code-point"},
        {"http://[www.google.com]/", "IPv6-invalid-code-point"},
        {"https://[1:2:3]", "IPv6-too-few-pieces"},
        {"http://[]", "IPv6-too-few-pieces"},
        {"https://[1:1:1:1:1:1:1:127.0.0.1]", "IPv4-in-IPv6-too-many-pieces"},
        {"https://[ffff::.0.0.1]", "IPv4-in-IPv6-invalid-code-point"},
        {"https://[ffff::127.0.xyz.1]", "IPv4-in-IPv6-invalid-code-point"},
        {"https://[ffff::127.00.0.1]", "IPv4-in-IPv6-invalid-code-point"},
        {"https://[ffff::127.0.0.1.2]", "IPv4-in-IPv6-invalid-code-point"},
        {"http://[::1.2.3.]", "IPv4-in-IPv6-invalid-code-point"},
        {"https://[ffff::127.0.0.4000]", "IPv4-in-IPv6-out-of-range-part"},
        {"https://[ffff::127.0.0]", "IPv4-in-IPv6-too-few-parts"},
    };
    for (const auto& c : cases) expect_refused(c);
}

// The text a user reads after "invalid gateway URL: ". The inputs are the gateway addresses as the join hands them
// to the parser ("https://" in front of an address without "://").
TEST(Url, FailuresReadAsTheSharedTexts) {
    struct Case {
        std::string_view input;
        std::string_view reason;
    };
    const Case cases[] = {
        {"https://", "empty host"},  // an empty gateway address
        {"https://:443", "empty host"},
        {"https://user:pass@", "empty host"},
        {"https://127.0.0.1:99999", "invalid port number"},
        {"https://example.org:7z", "invalid port number"},
        {"http://[1::2]:3:4", "invalid port number"},
        {"https://x\u200Dy.example/", "invalid international domain name"},
        {"https://xn--a-/", "invalid international domain name"},
        {"https://ex ample.org/", "invalid domain character"},
        {"https://exa%23mple.org", "invalid domain character"},
        {"sc://a b/", "invalid domain character"},
        {"https://1.2.3.4.5/", "invalid IPv4 address"},
        {"https://test.42", "invalid IPv4 address"},
        {"https://256.256.256.256", "invalid IPv4 address"},
        {"https://[::1", "invalid IPv6 address"},
        {"https://[1::1::1]", "invalid IPv6 address"},
        {"https://[1:2:3]", "invalid IPv6 address"},
        {"https://[ffff::127.0.0.4000]", "invalid IPv6 address"},
        {"", "relative URL without a base"},
        {"example", "relative URL without a base"},
        {"//host/path", "relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        if (url.ok()) {
            ADD_FAILURE() << "input: " << c.input << " parsed as " << url->href();
            continue;
        }
        EXPECT_EQ(url.error().reason(), c.reason) << "input: " << c.input << " (" << url.error().name() << ")";
    }

    // Every kind reads as one of the ten texts, whichever input produces it.
    const std::unordered_set<std::string_view> texts{
        "empty host", "invalid international domain name", "invalid port number", "invalid IPv4 address",
        "invalid IPv6 address", "invalid domain character", "relative URL without a base",
        "relative URL with a cannot-be-a-base base", "a cannot-be-a-base URL doesn\u2019t have a host to set",
        "URLs more than 4 GB are not supported"};
    using Kind = UrlError::Kind;
    for (int k = 0; k <= static_cast<int>(Kind::Ipv4InIpv6TooFewParts); ++k) {
        const UrlError error{static_cast<Kind>(k)};
        EXPECT_TRUE(texts.contains(error.reason())) << error.name() << " reads as " << error.reason();
    }
}

TEST(Url, Components) {
    auto u = Url::parse("HTTPS://us%65r:p%40ss@Example.COM:8443/a/b?q=1&r#frag");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_EQ(u->username(), "us%65r");
    EXPECT_EQ(u->password(), "p%40ss");
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->host_kind(), HostKind::Domain);
    EXPECT_EQ(u->host(), "example.com");
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->authority(), "us%65r:p%40ss@example.com:8443");
    EXPECT_EQ(u->path(), "/a/b");
    EXPECT_FALSE(u->has_opaque_path());
    EXPECT_EQ(u->query(), "q=1&r");
    EXPECT_EQ(u->fragment(), "frag");
    EXPECT_EQ(u->path_and_query(), "/a/b?q=1&r");

    auto v6 = Url::parse("https://[::1]:4433");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->host_unbracketed(), "::1");
    EXPECT_EQ(v6->authority(), "[::1]:4433");
    EXPECT_EQ(v6->path_and_query(), "/");
    EXPECT_EQ(v6->query(), std::nullopt);
    EXPECT_EQ(v6->fragment(), std::nullopt);

    auto v4 = Url::parse("https://0x7f.1/");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->host_kind(), HostKind::Ipv4);
    EXPECT_EQ(v4->host(), "127.0.0.1");
    EXPECT_EQ(v4->host_unbracketed(), "127.0.0.1");

    auto empty_parts = Url::parse("sc://h?#");
    ASSERT_TRUE(empty_parts.ok());
    EXPECT_EQ(empty_parts->host_kind(), HostKind::Opaque);
    EXPECT_EQ(empty_parts->path(), "");
    EXPECT_EQ(empty_parts->query(), "");
    EXPECT_EQ(empty_parts->fragment(), "");
    EXPECT_EQ(empty_parts->path_and_query(), "?");

    auto mail = Url::parse("mailto:someone@example.com?subject=hi");
    ASSERT_TRUE(mail.ok());
    EXPECT_EQ(mail->host_kind(), HostKind::None);
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->path(), "someone@example.com");
    EXPECT_EQ(mail->query(), "subject=hi");
    EXPECT_EQ(mail->authority(), "");

    auto file = Url::parse("file:///tmp/x");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->host_kind(), HostKind::Empty);
    EXPECT_EQ(file->host(), "");

    auto dotted = Url::parse("web+demo:/.//not-a-host/");
    ASSERT_TRUE(dotted.ok());
    EXPECT_EQ(dotted->href(), "web+demo:/.//not-a-host/");
    EXPECT_EQ(dotted->path(), "//not-a-host/");  // the "/." is only in the text
}

TEST(Url, PortsAndDefaults) {
    struct Case {
        std::string_view input;
        std::optional<std::uint16_t> port, written, or_default;
    };
    const Case cases[] = {
        {"https://h/", std::nullopt, std::nullopt, 443},
        {"https://h:443/", std::nullopt, 443, 443},  // dropped from the text, still known as written
        {"https://h:4433/", 4433, 4433, 4433},
        {"https://h:/", std::nullopt, std::nullopt, 443},
        {"http://h:0443", 443, 443, 443},
        {"ws://h", std::nullopt, std::nullopt, 80},
        {"wss://h", std::nullopt, std::nullopt, 443},
        {"ftp://h", std::nullopt, std::nullopt, 21},
        {"file:///x", std::nullopt, std::nullopt, std::nullopt},
        {"quic://h", std::nullopt, std::nullopt, std::nullopt},
        {"quic://h:443", 443, 443, 443},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.input);
        ASSERT_TRUE(u.ok()) << c.input;
        EXPECT_EQ(u->port(), c.port) << c.input;
        EXPECT_EQ(u->written_port(), c.written) << c.input;
        EXPECT_EQ(u->port_or_default(), c.or_default) << c.input;
    }
    EXPECT_EQ(default_port_of("https"), 443);
    EXPECT_EQ(default_port_of("HTTPS"), std::nullopt);  // schemes are compared lower-case, as parsed
}

TEST(Url, EqualityForConnectionKeys) {
    const auto url = [](std::string_view s) {
        auto u = Url::parse(s);
        EXPECT_TRUE(u.ok()) << s;
        return std::move(u).value();
    };
    // Scheme and host compare without regard to case; IPv6 addresses by value.
    EXPECT_EQ(url("HTTPS://Voice.Example.COM:4433/s?x=1"), url("https://voice.example.com:4433/s?x=1"));
    EXPECT_EQ(url("https://[0:0::1]"), url("https://[::1]/"));
    EXPECT_EQ(url("https://127.0.0.1"), url("https://0x7f000001"));
    // Path and query compare exactly.
    EXPECT_NE(url("https://h/a"), url("https://h/A"));
    EXPECT_NE(url("https://h/a?x"), url("https://h/a?X"));
    EXPECT_NE(url("https://h/a?"), url("https://h/a"));
    EXPECT_NE(url("https://h/%41"), url("https://h/A"));
    // Ports: a port that is written counts even when it is the scheme's default.
    EXPECT_NE(url("https://h:4433"), url("https://h"));
    EXPECT_NE(url("https://h:443"), url("https://h"));
    EXPECT_EQ(url("https://h:443").href(), url("https://h").href());
    EXPECT_EQ(url("https://h:0443"), url("https://h:443"));
    EXPECT_NE(url("https://u@h"), url("https://h"));

    std::unordered_set<Url> keys;
    keys.insert(url("https://Example.com:4433/"));
    keys.insert(url("https://example.COM:4433"));
    keys.insert(url("https://example.com:4433/other"));
    keys.insert(url("https://example.com:443/"));
    keys.insert(url("https://example.com/"));
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys.count(url("HTTPS://EXAMPLE.COM:4433")), 1u);
}

TEST(Url, RedactedFormHasNoCredentials) {
    const ValidCase cases[] = {
        {"https://user:s3cr3t@host:8443/p?q#f", "https://host:8443/p?q#f"},
        {"https://user@host/", "https://host/"},
        {"https://:s3cr3t@host/", "https://host/"},
        {"sc://u:p@h", "sc://h"},
        {"https://host/p", "https://host/p"},
        {"mailto:user:pw@example.com", "mailto:user:pw@example.com"},  // an opaque path has no credentials
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.input);
        ASSERT_TRUE(u.ok()) << c.input;
        EXPECT_EQ(u->redacted(), c.href) << c.input;
        auto again = Url::parse(u->redacted());
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again->has_credentials());
    }
}

}  // namespace
}  // namespace vask::common::url
