// A strict little JSON reader for tests that inspect the driver's documents.
//
// It parses one complete text into a tree (objects keep their members in
// order) and refuses anything that is not JSON: trailing commas, bare words,
// unescaped control characters, text after the value. Numbers are kept as
// doubles and as their text, so 64-bit counters compare exactly.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace minijson
{

// Turns JSON text into a tree of values by recursive descent. The free parse function builds a
// parser over the caller's text. Its value step looks at one character to choose the object,
// array, string, literal or number reader, and the containers call value again for their contents.
// These readers share one cursor, which each leaves just past what it consumed, and a failure
// records a reason with the cursor's byte and returns false up through the callers. The lookups on
// the finished tree never throw for a missing key or index, so a test can chain them and check
// only the end.
struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0.0;
    // Escapes are already resolved in a string's value, while a number's text is the exact source
    // slice.
    std::string text; // a string's value, or a number's text
    std::vector<Value> items;
    // A repeated key is kept as a second entry, and find returns the first one.
    std::vector<std::pair<std::string, Value>> members;

    bool isObject() const { return type == Type::Object; }
    bool has(const std::string& key) const { return find(key) != nullptr; }
    const Value* find(const std::string& key) const
    {
        for (const auto& m : members)
            if (m.first == key)
                return &m.second;
        return nullptr;
    }
    // The member, or a null value when there is none.
    const Value& operator[](const std::string& key) const
    {
        // The shared null value is static, so the returned reference stays valid and a chain such
        // as v["a"]["b"] simply ends in a null when "a" is missing.
        static const Value none;
        const Value* v = find(key);
        return v ? *v : none;
    }
    const Value& operator[](size_t i) const
    {
        static const Value none;
        return i < items.size() ? items[i] : none;
    }
    // Reads the number's text rather than the double, which has 53 bits of precision:
    // 18446744073709551615 comes back exactly. Conversion stops at the first character that is not
    // a digit, so 1.5 gives 1. Any other type gives 0.
    uint64_t asUnsigned() const { return type == Type::Number ? std::strtoull(text.c_str(), nullptr, 10) : 0; }
};

// Keeps a reference to the text, not a copy, so the text must outlive the parser.
class Parser
{
public:
    explicit Parser(const std::string& text)
        : s_(text)
    {
    }

    // False (with a reason in error()) unless the whole text is one value.
    bool parse(Value& out)
    {
        pos_ = 0;
        if (!value(out, 0))
            return false;
        // Trailing white space is allowed, so it has to be skipped before the cursor is compared
        // with the end.
        skipSpace();
        return pos_ == s_.size() || fail("text after the value");
    }
    const std::string& error() const { return error_; }

private:
    // Always returns false, so a reader can record the reason and leave in one statement.
    bool fail(const std::string& why)
    {
        error_ = why + " at byte " + std::to_string(pos_);
        return false;
    }
    void skipSpace()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(const char* word)
    {
        const std::string w(word);
        // When fewer characters remain than the word has, compare sees the shorter rest and
        // reports a difference, so "tru" at the end of the text fails without a bounds check. A
        // longer word such as "truex" passes here and fails in the caller, which finds the "x"
        // where a separator or the end should be.
        if (s_.compare(pos_, w.size(), w) != 0)
            return fail("bad literal");
        pos_ += w.size();
        return true;
    }
    bool value(Value& out, int depth)
    {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 nested
        // arrays are accepted when the innermost is empty, and a value inside that one is refused.
        if (depth > 64)
            return fail("too deep");
        skipSpace();
        if (pos_ >= s_.size())
            return fail("end of text");
        const char c = s_[pos_];
        if (c == '{')
            return object(out, depth);
        if (c == '[')
            return array(out, depth);
        if (c == '"') {
            out.type = Value::Type::String;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.type = Value::Type::Bool;
            out.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.type = Value::Type::Null;
            return literal("null");
        }
        // Whatever is left must be a number, so a bare word such as abc is reported as "bad
        // number".
        return number(out);
    }
    bool number(Value& out)
    {
        const size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        // Consumes a run of digits and tells whether there was at least one, which refuses "-",
        // "1." and "1e".
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            return pos_ > from;
        };
        if (!digits())
            return fail("bad number");
        // Only the integer part has been consumed here, so its length shows a superfluous zero:
        // "01" is 2 long where 1 is allowed, "-01" is 3 where 2 is. "0.5" and "-0" pass.
        if (s_[start] == '0' || (s_[start] == '-' && s_[start + 1] == '0'))
            if (pos_ - start > (s_[start] == '-' ? 2u : 1u))
                return fail("leading zero");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits())
                return fail("bad fraction");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (!digits())
                return fail("bad exponent");
        }
        out.type = Value::Type::Number;
        out.text = s_.substr(start, pos_ - start);
        out.number = std::strtod(out.text.c_str(), nullptr);
        return true;
    }
    // Writes one to three bytes, enough for the four hex digits of an escape: 0xE9 becomes C3 A9,
    // and 0x20AC becomes E2 82 AC.
    static void appendUtf8(unsigned cp, std::string& out)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads values and object keys alike. The cursor must be on the opening quote, which the
    // callers have checked.
    bool string(std::string& out)
    {
        ++pos_; // the opening quote
        out.clear();
        while (pos_ < s_.size()) {
            // The cursor moves before the character is judged, so an error reported for it names
            // the byte after it.
            const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unterminated
            // string.
            if (pos_ >= s_.size())
                break;
            const char e = s_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (pos_ + 4 > s_.size())
                    return fail("short \\u escape");
                const std::string hex = s_.substr(pos_, 4);
                char* end = nullptr;
                const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
                // The conversion must have used all four characters: for "12G4" it stops after two
                // and the escape is refused.
                if (end != hex.c_str() + 4)
                    return fail("bad \\u escape");
                pos_ += 4;
                appendUtf8(static_cast<unsigned>(cp), out);
                break;
            }
            default:
                return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    bool array(Value& out, int depth)
    {
        out.type = Value::Type::Array;
        ++pos_;
        skipSpace();
        // The empty array is accepted only here. After a comma a value must follow, so in "[1,]"
        // the bracket reaches the number reader and fails as "bad number at byte 3".
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            Value item;
            if (!value(item, depth + 1))
                return false;
            out.items.push_back(std::move(item));
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    bool object(Value& out, int depth)
    {
        out.type = Value::Type::Object;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            // Needed for white space after a comma. A closing brace there is not a quote, so a
            // trailing comma fails with "expected a key".
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return fail("expected a key");
            std::string key;
            if (!string(key))
                return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return fail("expected :");
            ++pos_;
            Value member;
            if (!value(member, depth + 1))
                return false;
            out.members.emplace_back(std::move(key), std::move(member));
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected , or }");
        }
    }

    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

// Parses `text`; false with the reason in `error` when it is not JSON.
inline bool parse(const std::string& text, Value& out, std::string* error = nullptr)
{
    Parser p(text);
    const bool ok = p.parse(out);
    // On success the caller's error string is left as it was.
    if (!ok && error)
        *error = p.error();
    return ok;
}

} // namespace minijson
