/*
 * Converts between the plain payload structs and protobuf-c's generated ones, and prints the plain
 * form as text. Encoding lets the generated structs borrow the caller's strings, then packs them
 * into one new string. Decoding first walks the raw bytes to bound the nesting, then unpacks and
 * copies everything out, so the result does not depend on the input buffer or the unpacked
 * message. Integers stay raw bits in both directions; their sign is applied only when a datatype
 * is at hand, as in describeSparkplugValue.
 */
#include "SparkplugCodec.h"

#include <protobuf-c/protobuf-c.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "sparkplug_b.pb-c.h"

using PbPayload = SparkplugB__Payload;
using PbMetric = SparkplugB__Payload__Metric;

// value_case tells the packer which union member to read, so each case sets the two together.
// Strings and bytes are borrowed from v, which must stay unchanged until packing is done. Kinds
// without a case leave the metric with no value field.
static void setPbValue(PbMetric& m, const SparkplugValue& v)
{
    switch (v.kind) {
    case SparkplugValueKind::Int:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE;
        // Keeps the low 32 bits: -1 held as 0xFFFFFFFF goes out as 4294967295, and the reader
        // recovers the sign from the datatype.
        m.int_value = static_cast<uint32_t>(v.bits);
        break;
    case SparkplugValueKind::Long:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        m.long_value = v.bits;
        break;
    case SparkplugValueKind::Float:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
        m.float_value = static_cast<float>(v.number);
        break;
    case SparkplugValueKind::Double:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        m.double_value = v.number;
        break;
    case SparkplugValueKind::Boolean:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        m.boolean_value = v.bits != 0;
        break;
    case SparkplugValueKind::String:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        m.string_value = const_cast<char*>(v.text.c_str());
        break;
    case SparkplugValueKind::Bytes:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
        // The length is carried separately, so zero bytes inside the data are kept.
        m.bytes_value.len = v.text.size();
        m.bytes_value.data = reinterpret_cast<uint8_t*>(const_cast<char*>(v.text.data()));
        break;
    default:
        break;
    }
}

std::string encodeSparkplug(const SparkplugPayload& payload)
{
    // The protobuf-c structs only point into `payload`, which outlives the
    // packing.
    std::vector<PbMetric> metrics(payload.metrics.size());
    // Both vectors get their final size here, so the element addresses stored below stay valid.
    std::vector<PbMetric*> pointers(payload.metrics.size());
    for (size_t i = 0; i < metrics.size(); ++i) {
        const SparkplugMetric& src = payload.metrics[i];
        PbMetric& m = metrics[i];
        // Overwrites the whole struct with defaults, so it has to come before any field is set.
        sparkplug_b__payload__metric__init(&m);
        if (src.hasName)
            m.name = const_cast<char*>(src.name.c_str());
        m.has_alias = src.hasAlias;
        m.alias = src.alias;
        m.has_timestamp = src.hasTimestamp;
        m.timestamp = src.timestamp;
        m.has_datatype = src.hasDatatype;
        m.datatype = src.datatype;
        // A null metric carries the flag and no value field, whatever src.value holds.
        if (src.isNull) {
            m.has_is_null = 1;
            m.is_null = 1;
        } else {
            setPbValue(m, src.value);
        }
        pointers[i] = &m;
    }
    PbPayload p;
    sparkplug_b__payload__init(&p);
    p.has_timestamp = payload.hasTimestamp;
    p.timestamp = payload.timestamp;
    p.has_seq = payload.hasSeq;
    p.seq = payload.seq;
    p.n_metrics = pointers.size();
    p.metrics = pointers.data();

    // The packer writes without a bound, so the buffer is sized from the same struct first, and
    // nothing in it may change between the two calls.
    std::string out(sparkplug_b__payload__get_packed_size(&p), '\0');
    sparkplug_b__payload__pack(&p, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// --- decoding ---------------------------------------------------------------

namespace
{

// A cursor over a byte range; p moves forward and stops at end at the latest.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    // Reads a base-128 number, lowest seven bits first, with the top bit of each byte meaning that
    // more follow. AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. On false, v holds a partial value
    // and p has moved.
    bool varint(uint64_t& v)
    {
        v = 0;
        // At most ten bytes are read; the last one uses shift 63, so no shift reaches the width of
        // the 64-bit value.
        for (int shift = 0; shift < 70; shift += 7) {
            if (p == end)
                return false;
            const uint8_t b = *p++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                return true;
        }
        return false;
    }
};

} // namespace

// Walks the wire form against the schema's descriptors and checks that no
// message nests deeper than `depthLeft`. Anything else malformed is left to
// the decoder, which reports it.
static bool nestingWithin(const ProtobufCMessageDescriptor* desc, const uint8_t* p, size_t len, int depthLeft)
{
    // The outer message starts with the full allowance and each level takes one. With 16, the
    // sixteenth level below it arrives with 0 and passes, the seventeenth with -1 and fails.
    if (depthLeft < 0)
        return false;
    Reader r { p, p + len };
    while (r.p < r.end) {
        uint64_t key;
        // True means only that no excess depth was found up to here, not that the bytes are valid.
        if (!r.varint(key))
            return true;
        // The low three bits are the wire type and the rest is the field number: key 0x12 is type
        // 2, field 2.
        const unsigned wire = key & 7;
        const uint64_t number = key >> 3;
        uint64_t n;
        switch (wire) {
        case 0:
            if (!r.varint(n))
                return true;
            break;
        case 1:
        case 5: {
            const size_t width = wire == 1 ? 8 : 4;
            if (static_cast<size_t>(r.end - r.p) < width)
                return true;
            r.p += width;
            break;
        }
        case 2: {
            // The length is compared with the bytes left before it is used, so neither the nested
            // walk nor the skip can run past end.
            if (!r.varint(n) || n > static_cast<uint64_t>(r.end - r.p))
                return true;
            // A number above 32 bits would be cut down by the cast and could match an unrelated
            // field. Fields the schema does not know give null and are skipped as plain bytes.
            const ProtobufCFieldDescriptor* f = number <= UINT32_MAX
                ? protobuf_c_message_descriptor_get_field(desc, static_cast<unsigned>(number))
                : nullptr;
            if (f != nullptr && f->type == PROTOBUF_C_TYPE_MESSAGE
                && !nestingWithin(static_cast<const ProtobufCMessageDescriptor*>(f->descriptor), r.p,
                    static_cast<size_t>(n), depthLeft - 1))
                return false;
            r.p += n;
            break;
        }
        default:
            return true; // groups and bad wire types: the decoder refuses them
        }
    }
    return true;
}

// Copies the active union member into an owned value. Integers are zero-extended, so an int_value
// of 0xFFFFFFFF becomes bits 4294967295 even if it stands for -1. An unset value leaves the result
// as constructed; a case not listed becomes Other.
static SparkplugValue valueOf(const PbMetric& m)
{
    SparkplugValue v;
    switch (m.value_case) {
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE:
        v.kind = SparkplugValueKind::Int;
        v.bits = m.int_value;
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE:
        v.kind = SparkplugValueKind::Long;
        v.bits = m.long_value;
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
        v.kind = SparkplugValueKind::Float;
        v.number = m.float_value;
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
        v.kind = SparkplugValueKind::Double;
        v.number = m.double_value;
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
        v.kind = SparkplugValueKind::Boolean;
        v.bits = m.boolean_value ? 1 : 0;
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE:
        v.kind = SparkplugValueKind::String;
        v.text = m.string_value != nullptr ? m.string_value : "";
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
        v.kind = SparkplugValueKind::Bytes;
        v.text.assign(reinterpret_cast<const char*>(m.bytes_value.data), m.bytes_value.len);
        break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE__NOT_SET:
        break;
    default:
        v.kind = SparkplugValueKind::Other;
        break;
    }
    return v;
}

bool decodeSparkplug(const void* data, size_t len, SparkplugPayload& out, std::string& why)
{
    // Cleared first, so a failed decode leaves an empty payload and not an earlier one.
    out = SparkplugPayload();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (len > 0 && !nestingWithin(&sparkplug_b__payload__descriptor, bytes, len, kSparkplugMaxNesting)) {
        why = "nested deeper than " + std::to_string(kSparkplugMaxNesting) + " levels";
        return false;
    }
    // Frees with the default allocator, matching the null passed to unpack, on every way out of
    // the function.
    auto release = [](PbPayload* p) { sparkplug_b__payload__free_unpacked(p, nullptr); };
    std::unique_ptr<PbPayload, decltype(release)> p(sparkplug_b__payload__unpack(nullptr, len, bytes), release);
    if (!p) {
        why = "not a Sparkplug B payload (" + std::to_string(len) + " bytes)";
        return false;
    }
    out.hasTimestamp = p->has_timestamp;
    out.timestamp = p->timestamp;
    out.hasSeq = p->has_seq;
    out.seq = p->seq;
    out.metrics.resize(p->n_metrics);
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const PbMetric& m = *p->metrics[i];
        SparkplugMetric& d = out.metrics[i];
        // Strings have no has_ flag in protobuf-c; a null pointer marks an absent name, so an
        // empty name still counts as present.
        d.hasName = m.name != nullptr;
        if (d.hasName)
            d.name = m.name;
        d.hasAlias = m.has_alias;
        d.alias = m.alias;
        d.hasTimestamp = m.has_timestamp;
        d.timestamp = m.timestamp;
        d.hasDatatype = m.has_datatype;
        d.datatype = m.datatype;
        // The field can be present and false, so both flags are needed.
        d.isNull = m.has_is_null && m.is_null;
        d.value = valueOf(m);
    }
    return true;
}

// --- description ------------------------------------------------------------

std::string describeSparkplugValue(uint32_t datatype, const SparkplugMetric& metric)
{
    // The null flag wins over any value that was decoded along with it.
    if (metric.isNull)
        return "null";
    const SparkplugValue& v = metric.value;
    char buf[64];
    switch (v.kind) {
    case SparkplugValueKind::None:
        return "(no value)";
    case SparkplugValueKind::Other:
        return "(" + sparkplugDataTypeName(datatype) + " value)";
    case SparkplugValueKind::String:
    case SparkplugValueKind::Bytes:
        return "\"" + v.text + "\"";
    case SparkplugValueKind::Boolean:
        return v.bits != 0 ? "true" : "false";
    case SparkplugValueKind::Float:
    case SparkplugValueKind::Double:
        // Seventeen significant digits identify a double exactly, at the price of 0.1 printing as
        // 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", v.number);
        return buf;
    default:
        break;
    }
    // The bits do not tell their sign, so the datatype decides: an Int value with bits 0xFFFFFFFF
    // prints as -1 for Int8 and as 4294967295 for UInt32. Signed values are narrowed to the width
    // of the field they came in.
    const bool isSigned = datatype == kSpInt8 || datatype == kSpInt16 || datatype == kSpInt32 || datatype == kSpInt64;
    if (!isSigned)
        std::snprintf(buf, sizeof buf, "%" PRIu64, v.bits);
    else if (v.kind == SparkplugValueKind::Int)
        std::snprintf(buf, sizeof buf, "%" PRId32, static_cast<int32_t>(v.bits));
    else
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v.bits));
    return buf;
}

// Writes seq and timestamp lines when present, then one line per metric, for example: metric "T"
// alias 3 Float = 1.5 @1000. A metric without a name shows a dash.
std::string describeSparkplug(const SparkplugPayload& payload)
{
    std::string out;
    // Holds only short fixed text and one number of at most 20 digits; names and values of any
    // length are appended to out directly.
    char buf[96];
    if (payload.hasSeq) {
        std::snprintf(buf, sizeof buf, "seq %" PRIu64 "\n", payload.seq);
        out += buf;
    }
    if (payload.hasTimestamp) {
        std::snprintf(buf, sizeof buf, "timestamp %" PRIu64 "\n", payload.timestamp);
        out += buf;
    }
    for (const SparkplugMetric& m : payload.metrics) {
        out += "metric ";
        out += m.hasName ? "\"" + m.name + "\"" : std::string("-");
        if (m.hasAlias) {
            std::snprintf(buf, sizeof buf, " alias %" PRIu64, m.alias);
            out += buf;
        }
        out += " " + (m.hasDatatype ? sparkplugDataTypeName(m.datatype) : std::string("(no datatype)"));
        out += " = " + describeSparkplugValue(m.datatype, m);
        if (m.hasTimestamp) {
            std::snprintf(buf, sizeof buf, " @%" PRIu64, m.timestamp);
            out += buf;
        }
        out += "\n";
    }
    return out;
}
