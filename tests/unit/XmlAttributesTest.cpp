// The two attribute readers of the configuration loader and their number
// conversion.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "config/XmlAttributes.h"

namespace
{

// Checks the conversion parseClampedInt by itself, then the readers attrInt and attrStr on
// elements parsed by tinyxml2. Inside the int range the conversion must match atoi, and beyond it
// the result stops at INT_MIN or INT_MAX. The readers part ways on an empty attribute: attrInt
// returns the default, attrStr returns the empty text.
struct ParseCase {
    const char* text;
    int expected;
};

// Inside the 32-bit range the conversion is the C library's atoi.
TEST(XmlAttributesParse, AgreesWithAtoiInsideTheIntRange)
{
    // Leading white space is skipped, one sign is accepted, and digits are read up to the first
    // other character, so "12 34" gives 12 and "+-5" gives 0. The split literals end the hex
    // escape before the digit that follows. In the last one the zero byte ends the C string,
    // leaving "1".
    const ParseCase cases[] = {
        { "0", 0 },
        { "42", 42 },
        { "-42", -42 },
        { "+42", 42 },
        { "007", 7 },
        { "  12", 12 },
        { "\t\n\v\f\r 9", 9 },
        { "12abc", 12 },
        { "12 34", 12 },
        { "3.9", 3 },
        { "1e3", 1 },
        { "0x1A", 0 },
        { "abc", 0 },
        { "", 0 },
        { "   ", 0 },
        { "-", 0 },
        { "+", 0 },
        { "- 5", 0 },
        { "+-5", 0 },
        { "-+5", 0 },
        { "--5", 0 },
        { "-0", 0 },
        { "5-", 5 },
        { "2147483647", INT_MAX },
        { "-2147483648", INT_MIN },
        { "x12", 0 },
        { "\x01"
          "5",
            0 },
        { "1\x00"
          "2",
            1 },
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        EXPECT_EQ(parseClampedInt(c.text), c.expected);
        // Holds the table itself to the C library, so a wrong expected value cannot hide behind a
        // matching mistake in the conversion.
        EXPECT_EQ(parseClampedInt(c.text), std::atoi(c.text));
    }
}

// No comparison with atoi here, since its behaviour is undefined when the value does not fit an
// int.
TEST(XmlAttributesParse, ClampsOutsideTheIntRange)
{
    // Starts one past each limit and goes beyond 64 bits. Leading zeros must not count towards
    // overflow: the long run of zeros ending in 12 is still 12, and the padded 2147483648 with a
    // minus sign is exactly INT_MIN.
    const ParseCase cases[] = {
        { "2147483648", INT_MAX },
        { "2147483649", INT_MAX },
        { "4294967296", INT_MAX },
        { "4294967297", INT_MAX }, // would wrap to 1 in 32 bits
        { "9223372036854775807", INT_MAX },
        { "9223372036854775808", INT_MAX },
        { "18446744073709551617", INT_MAX }, // would wrap to 1 in 64 bits
        { "99999999999999999999999999999999999999", INT_MAX },
        { "-2147483649", INT_MIN },
        { "-4294967296", INT_MIN },
        { "-9223372036854775809", INT_MIN },
        { "-99999999999999999999999999999999999999", INT_MIN },
        { "  +00000000000000000000002147483647", INT_MAX },
        { "-00000000000000000000002147483648", INT_MIN },
        { "000000000000000000000000000000000000012", 12 },
        { "99999999999abc", INT_MAX },
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseClampedInt(c.text), c.expected);
    }
}

class XmlAttributesTest : public ::testing::Test
{
protected:
    // Parses `<E .../>` with the document settings the loader uses.
    const tinyxml2::XMLElement* parse(const std::string& attributes)
    {
        xml_ = "<E " + attributes + "/>";
        EXPECT_EQ(doc_.Parse(xml_.c_str()), tinyxml2::XML_SUCCESS) << xml_;
        // The element belongs to doc_, and the next parse discards it, so callers use the pointer
        // at once. It is null if the text did not parse.
        return doc_.FirstChildElement("E");
    }

private:
    std::string xml_;
    tinyxml2::XMLDocument doc_;
};

TEST_F(XmlAttributesTest, IntegerAttribute)
{
    struct Case {
        // Raw XML placed inside the E element, so quoting and entities follow XML rules, not those
        // of the reader.
        const char* attributes;
        int def;
        int expected;
    };
    // No row converts to 17, so that result can only be the default. Text without digits is not
    // treated as missing: "abc" gives 0.
    const Case cases[] = {
        { "", 17, 17 }, // absent
        { "A=\"\"", 17, 17 }, // empty means the default
        { "A=\" \"", 17, 0 }, // not empty: converts to 0
        { "A=\"5\"", 17, 5 },
        { "A=\"0\"", 17, 0 },
        { "A=\"-3\"", 17, -3 },
        { "A=\"abc\"", 17, 0 },
        { "A=\"12abc\"", 17, 12 },
        { "A=\"&#32;&#9;8\"", 17, 8 }, // entities are decoded first
        { "A=\"&#45;6\"", 17, -6 },
        { "A=\"&#x31;&#x32;\"", 17, 12 },
        { "A=\"99999999999\"", 17, INT_MAX },
        { "A=\"-99999999999\"", 17, INT_MIN },
        { "a=\"5\"", 17, 17 }, // names are case-sensitive
        { "AA=\"5\"", 17, 17 },
        { "B=\"5\" A=\"6\"", 17, 6 },
        { "A=\"5\"", INT_MIN, 5 },
        { "A=\"\"", INT_MIN, INT_MIN },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(attrInt(parse(c.attributes), "A", c.def), c.expected);
    }
}

TEST_F(XmlAttributesTest, TextAttribute)
{
    struct Case {
        const char* attributes;
        const char* def;
        // A std::string, so the comparison is by content and not by pointer.
        std::string expected;
    };
    // The text is returned as tinyxml2 decoded it, with padding and inner quotes intact. The last
    // row has an empty default, which must not displace a value that is present.
    const Case cases[] = {
        { "", "dflt", "dflt" }, // only an absent attribute takes the default
        { "A=\"\"", "dflt", "" }, // empty stays empty
        { "A=\"PRIMARY\"", "dflt", "PRIMARY" },
        { "A=\"  padded  \"", "dflt", "  padded  " }, // not trimmed
        { "A=\"&amp;&lt;&gt;&quot;&apos;\"", "dflt", "&<>\"'" },
        { "A='single \"quoted\"'", "dflt", "single \"quoted\"" },
        { "A=\"&#xE9;\"", "dflt", "\xC3\xA9" }, // character references become UTF-8
        { "a=\"lower\"", "dflt", "dflt" },
        { "A=\"x\"", "", "x" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(attrStr(parse(c.attributes), "A", c.def), c.expected);
    }
}

} // namespace
