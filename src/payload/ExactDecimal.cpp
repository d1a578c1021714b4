#include "payload/ExactDecimal.h"

#include <cfloat>
#include <cstdint>

#include "payload/NumberText.h"

namespace
{

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number: its digits as one integer and a power of ten.
struct Decimal {
    bool negative = false;
    uint64_t mantissa = 0;
    int scale = 0;
};

// Appends the run of digits at `s` to `m`; where the run ends. Past 19
// digits `m` overflows, and the caller gives up on it.
const char* takeDigits(const char* s, const char* end, uint64_t& m)
{
    uint64_t value = m;
    for (; s < end; ++s) {
        const unsigned digit = static_cast<unsigned char>(*s) - unsigned { '0' };
        if (digit > 9)
            break;
        value = value * 10 + digit;
    }
    m = value;
    return s;
}

// Reads "e", an optional sign and one to four digits into the scale.
bool takeExponent(const char*& s, const char* end, Decimal& d)
{
    ++s;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-'))
        negative = *s++ == '-';
    int exponent = 0;
    int count = 0;
    for (; s < end && isDigit(*s); ++s) {
        if (++count > 4)
            return false;
        exponent = exponent * 10 + (*s - '0');
    }
    d.scale += negative ? -exponent : exponent;
    return count > 0;
}

// Parses [-]digits[.digits][e[sign]digits] at `s`, up to 19 digits so the
// integer cannot overflow, and only when the run of number characters ends
// right after it: false for anything else.
bool takeDecimal(const char* s, const char* end, bool pointIsDot, Decimal& d)
{
    d.negative = s < end && *s == '-';
    s += d.negative;
    const char* const first = s;
    uint64_t m = 0;
    s = takeDigits(s, end, m);
    long digits = s - first;
    if (s < end && *s == '.') {
        if (!pointIsDot)
            return false;
        const char* const fraction = ++s;
        s = takeDigits(s, end, m);
        d.scale = -static_cast<int>(s - fraction);
        digits += s - fraction;
    }
    if (digits == 0 || digits > 19)
        return false;
    d.mantissa = m;
    if (s < end && (*s == 'e' || *s == 'E') && !takeExponent(s, end, d))
        return false;
    return s == end || !isNumberChar(*s);
}

// The usual shape, [-]digits[.digits] with up to 15 digits in all and then a
// byte that is no number character. Such digits are below 2^53 and the
// point moves them at most 15 places, so the value is one exact integer
// divided by one exact power of ten. Reads without checking for the end of
// the text: a std::string's terminating NUL ends every run of digits.
bool readShortDecimal(const char* s, double& out)
{
    static constexpr double kPowersOfTen[]
        = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15 };
    const bool negative = *s == '-';
    s += negative;
    const char* const first = s;
    uint64_t m = 0;
    for (unsigned digit; (digit = static_cast<unsigned char>(*s) - unsigned { '0' }) <= 9; ++s)
        m = m * 10 + digit;
    long digits = s - first;
    long fraction = 0;
    if (*s == '.') {
        const char* const start = ++s;
        for (unsigned digit; (digit = static_cast<unsigned char>(*s) - unsigned { '0' }) <= 9; ++s)
            m = m * 10 + digit;
        fraction = s - start;
        digits += fraction;
    }
    if (digits == 0 || digits > 15 || isNumberChar(*s))
        return false;
    const double value = negative ? -static_cast<double>(m) : static_cast<double>(m);
    out = value / kPowersOfTen[fraction];
    return true;
}

} // namespace

// The forward scan hands every number to strtod, which rounds correctly.
// When the digits fit in 53 bits and the power of ten is at most 1e22, both
// are exact doubles and one multiplication or division, rounded once in the
// current rounding mode, gives the same bits; anything else goes to strtod.
// `p` is the data of a std::string of `n` bytes, so p[n] is a NUL.
bool readPlainDecimal(const char* p, size_t n, size_t pos, bool pointIsDot, double& out)
{
#if FLT_EVAL_METHOD != 0
    return false;
#endif
    static constexpr double kPowersOfTen[] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13,
        1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };
    constexpr int kLargestPower = 22;
    constexpr uint64_t kExactMantissa = uint64_t { 1 } << 53;
    while (pos < n && (p[pos] == ' ' || p[pos] == '\t'))
        ++pos;
    if (pointIsDot && pos < n && readShortDecimal(p + pos, out))
        return true;
    Decimal d;
    if (!takeDecimal(p + pos, p + n, pointIsDot, d))
        return false;
    if (d.mantissa == 0) {
        out = d.negative ? -0.0 : 0.0;
        return true;
    }
    if (d.mantissa > kExactMantissa || d.scale < -kLargestPower || d.scale > kLargestPower)
        return false;
    const double m = d.negative ? -static_cast<double>(d.mantissa) : static_cast<double>(d.mantissa);
    out = d.scale >= 0 ? m * kPowersOfTen[d.scale] : m / kPowersOfTen[-d.scale];
    return true;
}
