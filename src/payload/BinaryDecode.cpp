/*
 * Turns a bounds-checked slice of a payload into a number, least significant byte first.
 */
#include "BinaryDecode.h"

#include <cstdint>

bool binarySliceInPayload(int payloadLength, int offset, int count)
{
    if (offset < 0 || count <= 0 || payloadLength < 0)
        return false;
    // 64-bit sum: offset + count cannot overflow there.
    return static_cast<int64_t>(offset) + count <= payloadLength;
}

double decodeBinary(const unsigned char* payload, int payloadLength, int offset, int count)
{
    if (!binarySliceInPayload(payloadLength, offset, count))
        return 0.0;
    // The 64-bit value holds 8 bytes; the rest of a longer slice is ignored.
    const int n = count < 8 ? count : 8;
    uint64_t v = 0;
    // Bytes 0x34 0x12 give 0x34 + 0x12 * 256 = 4660.
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(payload[offset + i]) << (8 * i);
    return static_cast<double>(v);
}
