// Exact reading of plain decimal numbers for the payload index.
#pragma once

#include <cstddef>

// Reads the number at `pos` of `p` (after spaces and tabs) exactly as strtod
// would, when it is a plain decimal that needs no rounding beyond one
// multiplication or division: [-]digits[.digits][e[sign]digits] with at most
// 19 digits, its integer below 2^53 and its power of ten at most 1e22, and
// the run of number characters ending right after it. False for anything
// else, which the caller leaves to strtod; `out` is written only on success.
// `p` is the data of a std::string of `n` bytes, so p[n] is a NUL.
// `pointIsDot` tells whether the calling thread's locale reads '.' as the
// decimal point; without it only integers are read here.
bool readPlainDecimal(const char* p, size_t n, size_t pos, bool pointIsDot, double& out);
