// The number rules every payload reader and writer shares.
#pragma once

// The characters the forward scan takes into an unquoted number: digits and
// "-.eE+".
struct NumberCharTable {
    bool is[256];
    constexpr NumberCharTable()
        : is()
    {
        for (int c = '0'; c <= '9'; ++c)
            is[c] = true;
        is[int { '-' }] = is[int { '.' }] = is[int { 'e' }] = is[int { 'E' }] = is[int { '+' }] = true;
    }
};
inline constexpr NumberCharTable kNumberChars;

inline bool isNumberChar(char c) { return kNumberChars.is[static_cast<unsigned char>(c)]; }

// Whether the calling thread's locale (uselocale or the global one) has '.'
// as its decimal point, which strtod reads and printf writes. Any thread.
bool decimalPointIsDot();

// The number at the start of `text` (a NUL-terminated text) as strtod reads
// it under the calling thread's locale. False when nothing converts; `out`
// is written only on success.
bool parseNumberText(const char* text, double& out);
