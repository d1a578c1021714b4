// Sparkplug B metric datatypes: which one a tag publishes as, and how a tag's
// double value is carried in (and read back from) a metric of that type.
#pragma once

#include <cstdint>
#include <string>

// Datatype codes of the Sparkplug B payload definition (Metric.datatype).
enum SparkplugDataType : uint32_t {
    kSpUnknown = 0,
    kSpInt8 = 1,
    kSpInt16 = 2,
    kSpInt32 = 3,
    kSpInt64 = 4,
    kSpUInt8 = 5,
    kSpUInt16 = 6,
    kSpUInt32 = 7,
    kSpUInt64 = 8,
    kSpFloat = 9,
    kSpDouble = 10,
    kSpBoolean = 11,
    kSpString = 12,
    kSpDateTime = 13,
    kSpText = 14,
};

// The datatype a tag's `Type` code selects (docs/sparkplug.md has the table):
// 2 Float, 3 Boolean, 4 Int8, 5 Int16, 6 Int32, 7 Int64, 8 UInt8, 9 UInt16,
// 10 UInt32, 11 UInt64, 12 DateTime; 1 (the default) and every other code
// Double.
uint32_t sparkplugDataTypeOfTagType(int tagType);

// "Double", "Int32", ...; "datatype <n>" for codes without a name here.
std::string sparkplugDataTypeName(uint32_t datatype);

// Which value field of a metric a datatype uses.
enum class SparkplugValueKind : uint8_t { None, Int, Long, Float, Double, Boolean, String, Bytes, Other };
SparkplugValueKind sparkplugValueKindOf(uint32_t datatype);

// A metric's value as it travels: `bits` holds Int (the 32-bit field),
// Long (the 64-bit field) and Boolean (0 or 1), `number` holds Float and
// Double, `text` holds String and Bytes.
struct SparkplugValue {
    SparkplugValueKind kind = SparkplugValueKind::None;
    uint64_t bits = 0;
    double number = 0.0;
    std::string text;
};

// A tag value as a metric value of `datatype`: integers are rounded to the
// nearest and clamped to the type's range (NaN gives 0), Boolean is v != 0.
SparkplugValue sparkplugValueOf(uint32_t datatype, double v);

// A metric value of `datatype` as a tag value. False, with `why` set, when the
// value is not in the field the datatype uses or the datatype is not numeric.
bool sparkplugValueToDouble(uint32_t datatype, const SparkplugValue& value, double& out, std::string& why);
