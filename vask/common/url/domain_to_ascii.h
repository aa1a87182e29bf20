// Domain to ASCII: the step of host parsing that turns a URL's domain, as written, into the ASCII name that is
// looked up ("B\u00FCcher.DE" becomes "xn--bcher-kva.de", "\uFF41\u3002b" becomes "a.b").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vask/common/result.h"
#include "vask/common/url/url_error.h"

namespace vask::common::url {

// The longest domain with a character outside ASCII that is converted, in bytes of UTF-8 (after percent-decoding).
// Converting such a name costs time that grows with the square of the number of labels it rewrites into
// Punycode, and a name of this length is already far beyond anything a resolver takes (253 characters). An ASCII
// name has no such limit: its labels keep their length, and converting it costs time in proportion to it, so
// the ASCII form of a converted name, however long, reads back as itself.
inline constexpr std::size_t kMaxInternationalDomainLength = 65536;

// The domain in its ASCII form, the way browsers convert it: UTS #46 processing of the whole name at once (ICU),
// non-transitional ("\u00DF" is kept and encoded rather than turned into "ss"), with the joiner and bidirectional
// checks and without the ASCII-only (STD3) rules, the hyphen rules or any length limit. The name is mapped (case
// folding, full-width letters, digits and dots to ASCII ones, ideographic dots to "."), normalised and split on
// dots. Every label, an "xn--" label once decoded included, must then pass the label checks (allowed characters
// only, no leading combining mark, joiners in their context; an "xn--" label must be Punycode of a normalised
// label with a character outside ASCII), and a name with a right-to-left label holds every label to the
// bidirectional rules. An ASCII name without an "xn--" label (in any letter case) is only lower-cased.
// Fails with DomainToAscii when a check fails, when the text is not UTF-8, when the result is empty, when a label
// holds more than the library converts (1000 characters once mapped, 2000 characters of Punycode after "xn--"),
// or when a name with a character outside ASCII is longer than kMaxInternationalDomainLength (an ASCII one than
// 2 GiB). Characters that a host may not hold ("%", "<", a NUL) are left for the caller to check.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace vask::common::url
