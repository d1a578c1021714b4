/*
 * Maps tag types to Sparkplug datatypes and converts values between double and the form the
 * payload carries. sparkplugValueKindOf decides which field a datatype travels in;
 * sparkplugValueOf uses it to fill a value, and sparkplugValueToDouble uses it to check a received
 * one. Going out, integers are rounded and clamped to their range instead of wrapping.
 */
#include "SparkplugDataType.h"

#include <cmath>
#include <limits>

// A type without a case is sent as Double, which carries the loaded number without rounding.
uint32_t sparkplugDataTypeOfTagType(int tagType)
{
    switch (tagType) {
    case 2:
        return kSpFloat;
    case 3:
        return kSpBoolean;
    case 4:
        return kSpInt8;
    case 5:
        return kSpInt16;
    case 6:
        return kSpInt32;
    case 7:
        return kSpInt64;
    case 8:
        return kSpUInt8;
    case 9:
        return kSpUInt16;
    case 10:
        return kSpUInt32;
    case 11:
        return kSpUInt64;
    case 12:
        return kSpDateTime;
    default:
        return kSpDouble;
    }
}

std::string sparkplugDataTypeName(uint32_t datatype)
{
    // The position in the table is the datatype number, so the order must not change: 9 gives
    // "Float". A number past the end is spelled out, such as "datatype 40".
    static const char* const names[] = { "Unknown", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32",
        "UInt64", "Float", "Double", "Boolean", "String", "DateTime", "Text", "UUID", "DataSet", "Bytes", "File",
        "Template", "PropertySet", "PropertySetList" };
    if (datatype < sizeof names / sizeof names[0])
        return names[datatype];
    return "datatype " + std::to_string(datatype);
}

// UInt32 goes in the 64-bit field, unlike the other types of 32 bits or fewer. Datatypes not
// listed give Other, which sparkplugValueToDouble refuses.
SparkplugValueKind sparkplugValueKindOf(uint32_t datatype)
{
    switch (datatype) {
    case kSpInt8:
    case kSpInt16:
    case kSpInt32:
    case kSpUInt8:
    case kSpUInt16:
        return SparkplugValueKind::Int;
    case kSpInt64:
    case kSpUInt32:
    case kSpUInt64:
    case kSpDateTime:
        return SparkplugValueKind::Long;
    case kSpFloat:
        return SparkplugValueKind::Float;
    case kSpDouble:
        return SparkplugValueKind::Double;
    case kSpBoolean:
        return SparkplugValueKind::Boolean;
    case kSpString:
    case kSpText:
    case 15: // UUID
        return SparkplugValueKind::String;
    case 17: // Bytes
    case 18: // File
        return SparkplugValueKind::Bytes;
    default:
        return SparkplugValueKind::Other;
    }
}

// v rounded and clamped to [lo, hi]; NaN gives 0.
static double clampRounded(double v, double lo, double hi)
{
    if (std::isnan(v))
        return 0.0;
    // In the default rounding mode ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    // Infinities pass through and are clamped below.
    v = std::nearbyint(v);
    return v < lo ? lo : (v > hi ? hi : v);
}

// For 64 bits the clamp alone is not enough: INT64_MAX turns into 2^63 as a double, and casting
// that back would be undefined, so it is caught before the cast.
static int64_t toSigned(double v, int64_t lo, int64_t hi)
{
    const double c = clampRounded(v, static_cast<double>(lo), static_cast<double>(hi));
    // 2^63 is the first double above INT64_MAX.
    if (c >= 9223372036854775808.0)
        return hi;
    return static_cast<int64_t>(c);
}

// Negative input and NaN give 0. The test against 2^64 is needed because UINT64_MAX rounds up to
// it as a double.
static uint64_t toUnsigned(double v, uint64_t hi)
{
    const double c = clampRounded(v, 0.0, static_cast<double>(hi));
    if (c >= 18446744073709551616.0)
        return hi;
    return static_cast<uint64_t>(c);
}

SparkplugValue sparkplugValueOf(uint32_t datatype, double v)
{
    SparkplugValue out;
    out.kind = sparkplugValueKindOf(datatype);
    switch (datatype) {
    case kSpInt8:
        // Widened to 32 bits with its sign, then stored with the upper half zero: -5 becomes
        // 4294967291, the same form a decoded int_value has.
        out.bits = static_cast<uint32_t>(static_cast<int32_t>(toSigned(v, INT8_MIN, INT8_MAX)));
        break;
    case kSpInt16:
        out.bits = static_cast<uint32_t>(static_cast<int32_t>(toSigned(v, INT16_MIN, INT16_MAX)));
        break;
    case kSpInt32:
        out.bits = static_cast<uint32_t>(static_cast<int32_t>(toSigned(v, INT32_MIN, INT32_MAX)));
        break;
    case kSpInt64:
        out.bits = static_cast<uint64_t>(toSigned(v, INT64_MIN, INT64_MAX));
        break;
    case kSpUInt8:
        out.bits = toUnsigned(v, UINT8_MAX);
        break;
    case kSpUInt16:
        out.bits = toUnsigned(v, UINT16_MAX);
        break;
    case kSpUInt32:
        out.bits = toUnsigned(v, UINT32_MAX);
        break;
    case kSpUInt64:
    case kSpDateTime:
        out.bits = toUnsigned(v, UINT64_MAX);
        break;
    case kSpFloat:
        // Passing through float keeps the number equal to what the receiver will get, so 0.1
        // becomes about 0.100000001.
        out.number = static_cast<double>(static_cast<float>(v));
        break;
    case kSpBoolean:
        out.bits = v != 0.0 ? 1 : 0;
        break;
    default:
        // Replaces the kind chosen above, so a datatype without a numeric case still carries v, as
        // a double.
        out.kind = SparkplugValueKind::Double;
        out.number = v;
        break;
    }
    return out;
}

// Checks that the value sits in a field fitting its datatype, then reads it by that datatype. out
// is written only on success and why only on failure.
bool sparkplugValueToDouble(uint32_t datatype, const SparkplugValue& value, double& out, std::string& why)
{
    const SparkplugValueKind want = sparkplugValueKindOf(datatype);
    // Integer types travel in either integer field: codecs differ on UInt32.
    const bool integer = want == SparkplugValueKind::Int || want == SparkplugValueKind::Long;
    const bool intField = value.kind == SparkplugValueKind::Int || value.kind == SparkplugValueKind::Long;
    if (value.kind == SparkplugValueKind::None) {
        why = "no value";
        return false;
    }
    // Integers may use either integer field, while other types need an exact match. Strings and
    // Other can pass here and are then refused by the default case below.
    if (integer ? !intField : value.kind != want) {
        why = sparkplugDataTypeName(datatype) + " value not in its field";
        return false;
    }
    switch (datatype) {
    case kSpInt8:
    case kSpInt16:
    case kSpInt32:
        // The sign bit is taken from the field that was used: 0xFFFFFFFF is -1 in the 32-bit field
        // but 4294967295 in the 64-bit one.
        out = value.kind == SparkplugValueKind::Int ? static_cast<double>(static_cast<int32_t>(value.bits))
                                                    : static_cast<double>(static_cast<int64_t>(value.bits));
        return true;
    case kSpInt64:
        out = static_cast<double>(static_cast<int64_t>(value.bits));
        return true;
    case kSpUInt8:
    case kSpUInt16:
    case kSpUInt32:
    case kSpUInt64:
    case kSpDateTime:
        // Above 2^53 a double cannot hold every integer, so 9007199254740993 comes out as
        // 9007199254740992.
        out = static_cast<double>(value.bits);
        return true;
    case kSpFloat:
    case kSpDouble:
        out = value.number;
        return true;
    case kSpBoolean:
        out = value.bits != 0 ? 1.0 : 0.0;
        return true;
    default:
        why = sparkplugDataTypeName(datatype) + " is not a number";
        return false;
    }
}
