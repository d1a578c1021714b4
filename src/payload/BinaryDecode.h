// Little-endian unsigned integer slices of binary payloads.
#pragma once

// True when the slice [offset, offset + count) lies wholly inside a payload of
// `payloadLength` bytes, with offset >= 0 and count >= 1.
bool binarySliceInPayload(int payloadLength, int offset, int count);

// The unsigned little-endian integer in the first min(count, 8) bytes of the
// slice, as a double. A slice outside the payload gives 0; callers that must
// tell that apart from a real 0 check binarySliceInPayload first.
double decodeBinary(const unsigned char* payload, int payloadLength, int offset, int count);
