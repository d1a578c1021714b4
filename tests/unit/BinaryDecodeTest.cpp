/*
 * Runs one table of byte slices through binarySliceInPayload and decodeBinary with the same
 * length, offset and count, so the range check and the decoded number are tested together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "payload/BinaryDecode.h"

namespace
{

struct SliceCase {
    std::vector<unsigned char> payload;
    int offset;
    int count;
    bool inside;
    // Zero for slices outside the payload; since zero bytes also decode to 0, only the inside flag
    // tells the two apart.
    double value;
};

TEST(BinaryDecode, LittleEndianSlices)
{
    // Bytes 34 12 at offset 2 give 0x1234 = 4660. 00 00 80 3F is read as the integer 0x3F800000,
    // not as the float 1.0.
    const std::vector<SliceCase> cases = {
        { { 0x00, 0x00, 0x34, 0x12 }, 2, 2, true, 4660.0 },
        { { 0xFF, 0xFF }, 0, 2, true, 65535.0 },
        { { 0x00, 0x00, 0x80, 0x3F }, 0, 4, true, 1065353216.0 },
        { { 0x7F }, 0, 1, true, 127.0 },
        { { 0x80 }, 0, 1, true, 128.0 }, // unsigned, whatever the signedness of char
        // Only the first eight bytes count; the rest must still lie inside.
        { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 0, 10, true, static_cast<double>(0x0807060504030201ULL) },
        { { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, 0, 8, true, 18446744073709551615.0 },
        // Outside the payload: not a value.
        { { 0x01, 0x02 }, 1, 2, false, 0.0 },
        { { 0x01, 0x02 }, -1, 1, false, 0.0 },
        { { 0x01, 0x02 }, 0, 0, false, 0.0 },
        { { 0x01, 0x02 }, 0, -3, false, 0.0 },
        { { 0x01, 0x02 }, 2147483647, 2147483647, false, 0.0 },
        { {}, 0, 1, false, 0.0 },
    };
    for (const SliceCase& c : cases) {
        const int len = static_cast<int>(c.payload.size());
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count << " len " << len);
        EXPECT_EQ(binarySliceInPayload(len, c.offset, c.count), c.inside);
        EXPECT_EQ(decodeBinary(c.payload.data(), len, c.offset, c.count), c.value);
    }
}

} // namespace
