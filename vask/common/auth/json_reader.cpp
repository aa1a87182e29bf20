/*
 * Parses JSON text by recursive descent over a character cursor. Reader::run reads one value and
 * refuses anything after it except white space. value looks at the first character and hands off
 * to literal, string, number, array or object; array and object call value again for nested items.
 * Every step moves the cursor through advance, which keeps the shared Position current. Each
 * failing path advances over the offending character first, so the error reports that character's
 * line and column; an Error with an empty message means success.
 */
#include "vask/common/auth/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vask/common/found.h"
#include "vask/common/utf8.h"

namespace vask::common::auth::json {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Result<Value, Error> run() {
        Value v;
        skip_ws();
        if (auto e = value(v, 0); !e.message.empty()) return fail(std::move(e));
        skip_ws();
        // Example: for `1 x` the value ends at column 1 and the space is skipped; the error is
        // then reported at column 3, after advancing over `x`.
        if (i_ < s_.size()) {
            advance();
            return fail(Error{"trailing characters", pos_});
        }
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    Position pos_;

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // A newline starts the next line at column 0, so the next character on it is column 1. Callers
    // check at_end first, because peek and advance do not.
    void advance() {
        if (s_[i_] == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        ++i_;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    Error err(std::string message) const { return Error{std::move(message), pos_}; }
    static Error ok() { return Error{}; }

    // depth counts the enclosing arrays and objects. It rises only when one is entered, and array
    // and object refuse a depth above kMaxDepth, so 128 nested levels read and the 129th fails.
    Error value(Value& out, int depth) {
        if (at_end()) return err("EOF while parsing a value");
        const char c = peek();
        switch (c) {
            // The first letter picks the literal; literal then checks the whole word character by
            // character.
            case 'n': return literal("null", out, Value::Type::Null, false);
            case 't': return literal("true", out, Value::Type::Bool, true);
            case 'f': return literal("false", out, Value::Type::Bool, false);
            case '"': {
                out.type = Value::Type::String;
                auto e = string(out.text);
                out.end = pos_;
                return e;
            }
            case '[': return array(out, depth + 1);
            case '{': return object(out, depth + 1);
            default:
                // Anything else, including a leading `+` or `.`, is not a value.
                if (c == '-' || (c >= '0' && c <= '9')) return number(out);
                advance();
                return err("expected value");
        }
    }

    // Matches `word` exactly but does not look past it. So `nullx` reads null and then fails in
    // the caller at `x`, as trailing characters or a missing separator.
    Error literal(std::string_view word, Value& out, Value::Type type, bool b) {
        for (char w : word) {
            if (at_end()) return err("EOF while parsing a value");
            if (peek() != w) {
                advance();
                return err("expected ident");
            }
            advance();
        }
        out.type = type;
        out.boolean = b;
        out.end = pos_;
        return ok();
    }

    Error number(Value& out) {
        // start marks the literal so its whole text, sign included, can be converted once the
        // grammar has been checked.
        const std::size_t start = i_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            advance();
        }
        if (at_end()) return err("EOF while parsing a value");
        // A leading zero must stand alone: `0` and `0.5` pass, while `01` is refused at the `1`.
        if (peek() == '0') {
            advance();
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                return err("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        } else {
            advance();
            return err("invalid number");
        }
        bool integral = true;
        // A fraction or an exponent needs at least one digit, so `1.` and `1e+` fail.
        if (!at_end() && peek() == '.') {
            integral = false;
            advance();
            if (at_end()) return err("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) {
                advance();
                return err("invalid number");
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end()) return err("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) {
                advance();
                return err("invalid number");
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        out.end = pos_;
        const std::string_view literal_text = s_.substr(start, i_ - start);
        // Conversion chooses the type: `7` is Unsigned, `-7` Signed, `-0` Unsigned zero, and `1.0`
        // or `1e2` Float.
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(literal_text.data(), literal_text.data() + literal_text.size(), v);
                if (ec == std::errc() && p == literal_text.data() + literal_text.size()) {
                    if (v == 0) {
                        out.type = Value::Type::Unsigned;  // "-0" is the integer zero
                        out.u = 0;
                    } else {
                        out.type = Value::Type::Signed;
                        out.i = v;
                    }
                    return ok();
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(literal_text.data(), literal_text.data() + literal_text.size(), v);
                if (ec == std::errc() && p == literal_text.data() + literal_text.size()) {
                    out.type = Value::Type::Unsigned;
                    out.u = v;
                    return ok();
                }
            }
        }
        // Integers beyond 64 bits and every number with a fraction or an exponent are floating point.
        const std::string copy(literal_text);
        // strtod needs a terminated string, and a string_view into the document is not one; hence
        // the copy.
        const double d = std::strtod(copy.c_str(), nullptr);
        // A magnitude beyond double range, such as `1e400`, becomes infinity and is refused; a
        // tiny one that rounds toward zero stays finite and is accepted.
        if (!std::isfinite(d)) return err("number out of range");
        out.type = Value::Type::Float;
        out.f = d;
        return ok();
    }

    // Encodes one code point as 1 to 4 UTF-8 bytes; for example 0xE9 gives 0xC3 0xA9. The
    // surrogate-pair formula in string yields at most 0x10FFFF.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    Error hex4(std::uint32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return err("EOF while parsing a string");
            const char c = peek();
            advance();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return err("invalid escape");
            cp = cp << 4 | static_cast<std::uint32_t>(d);
        }
        return ok();
    }

    // Reads a string starting at its opening quote.
    Error string(std::string& out) {
        advance();  // opening quote
        // Unescaped characters are not copied one at a time. run_start marks where the current raw
        // run begins, and flush appends the run in one piece when a quote or backslash ends it.
        std::size_t run_start = i_;
        auto flush = [&](std::size_t run_end) -> Error {
            const std::string_view raw = s_.substr(run_start, run_end - run_start);
            // Only raw runs go through utf8::validate; characters built from escapes are written
            // by put_utf8 instead. A run that validate flags makes the whole string fail.
            if (utf8::validate(raw)) return err("invalid unicode code point");
            out.append(raw);
            return ok();
        };
        while (true) {
            if (at_end()) return err("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                if (auto e = flush(i_); !e.message.empty()) return e;
                advance();
                return ok();
            }
            // Bytes below 0x20 must be escaped, so a literal tab or newline inside quotes is an
            // error.
            if (static_cast<unsigned char>(c) < 0x20) {
                advance();
                return err("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                advance();
                continue;
            }
            // The run before the backslash is flushed first so the output keeps document order.
            if (auto e = flush(i_); !e.message.empty()) return e;
            advance();
            if (at_end()) return err("EOF while parsing a string");
            const char esc = peek();
            advance();
            switch (esc) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp;
                    if (auto e = hex4(cp); !e.message.empty()) return e;
                    // A value in the low-surrogate range cannot open a pair and is refused.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at_end()) return err("EOF while parsing a string");
                        if (peek() != '\\') return err("unexpected end of hex escape");
                        advance();
                        if (at_end()) return err("EOF while parsing a string");
                        if (peek() != 'u') return err("unexpected end of hex escape");
                        advance();
                        std::uint32_t low;
                        if (auto e = hex4(low); !e.message.empty()) return e;
                        if (low < 0xDC00 || low > 0xDFFF) return err("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return err("invalid escape");
            }
            // After an escape, the next raw run starts just behind it.
            run_start = i_;
        }
    }

    Error array(Value& out, int depth) {
        // The limit is checked before the bracket is consumed; advance still moves the position
        // onto the bracket for the error.
        if (depth > kMaxDepth) {
            advance();
            return err("recursion limit exceeded");
        }
        advance();  // [
        out.type = Value::Type::Array;
        skip_ws();
        if (at_end()) return err("EOF while parsing a list");
        // `[]` and `[ ]` both give an empty array.
        if (peek() == ']') {
            advance();
            out.end = pos_;
            return ok();
        }
        while (true) {
            Value item;
            if (auto e = value(item, depth); !e.message.empty()) return e;
            out.items.push_back(std::move(item));
            skip_ws();
            if (at_end()) return err("EOF while parsing a list");
            const char c = peek();
            advance();
            if (c == ']') break;
            // A missing separator fails at the next token: `[1 2]` fails at the `2`.
            if (c != ',') return err("expected `,` or `]`");
            skip_ws();
            // A comma must be followed by another value. `[1,]` fails at the `]` as a trailing
            // comma, and `[1,` at end of input fails in value with EOF.
            if (!at_end() && peek() == ']') {
                advance();
                return err("trailing comma");
            }
        }
        out.end = pos_;
        return ok();
    }

    Error object(Value& out, int depth) {
        if (depth > kMaxDepth) {
            advance();
            return err("recursion limit exceeded");
        }
        advance();  // {
        out.type = Value::Type::Object;
        skip_ws();
        if (at_end()) return err("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            out.end = pos_;
            return ok();
        }
        while (true) {
            if (at_end()) return err("EOF while parsing an object");
            // Keys must be quoted strings, so `{a:1}` fails at the `a`.
            if (peek() != '"') {
                advance();
                return err("key must be a string");
            }
            Member m;
            if (auto e = string(m.key); !e.message.empty()) return e;
            // key_end is kept so record readers can point at a duplicate key or an unknown variant
            // name.
            m.key_end = pos_;
            skip_ws();
            if (at_end()) return err("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return err("expected `:`");
            }
            advance();
            skip_ws();
            if (auto e = value(m.value, depth); !e.message.empty()) return e;
            // Members are appended in document order, and a repeated key becomes a second member;
            // what duplicates mean is left to whoever reads the Value.
            out.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) return err("EOF while parsing an object");
            const char c = peek();
            advance();
            if (c == '}') break;
            if (c != ',') return err("expected `,` or `}`");
            skip_ws();
            if (!at_end() && peek() == '}') {
                advance();
                return err("trailing comma");
            }
        }
        out.end = pos_;
        return ok();
    }
};

}  // namespace

// Scalars include their value through found, while arrays and objects give only their kind. The
// final return is reached only if type holds a value outside the enum.
std::string Value::describe() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return found::boolean(boolean);
        case Type::Unsigned: return found::integer(u);
        case Type::Signed: return found::integer(i);
        case Type::Float: return found::floating(f);
        case Type::String: return found::string(text);
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return "value";
}

std::string Error::to_string() const {
    return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// Each call gets a fresh Reader, so no state carries over between parses.
Result<Value, Error> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace vask::common::auth::json
