// Whole-field atomic access to a tag's value fields.
//
// Each field is read and written as one relaxed atomic access, so a reader
// never sees a torn value; a reader may still pair a new value with the
// previous quality or timestamp. The record itself stays a plain struct that
// can be cleared and laid out as the host's ExternTagData.
#pragma once

#include <cstdint>

#include "MqttRecords.h"

inline double loadTagValue(const MqttTagInfo& t)
{
    double v;
    __atomic_load(&t.data.value, &v, __ATOMIC_RELAXED);
    return v;
}

inline void storeTagValue(MqttTagInfo& t, double v) { __atomic_store(&t.data.value, &v, __ATOMIC_RELAXED); }

inline uint8_t loadTagQuality(const MqttTagInfo& t) { return __atomic_load_n(&t.data.quality, __ATOMIC_RELAXED); }

inline void storeTagQuality(MqttTagInfo& t, uint8_t q) { __atomic_store_n(&t.data.quality, q, __ATOMIC_RELAXED); }

inline void orTagQuality(MqttTagInfo& t, uint8_t bits) { __atomic_fetch_or(&t.data.quality, bits, __ATOMIC_RELAXED); }

inline int64_t loadTagTimestamp(const MqttTagInfo& t) { return __atomic_load_n(&t.data.timestamp, __ATOMIC_RELAXED); }

inline void storeTagTimestamp(MqttTagInfo& t, int64_t ms) { __atomic_store_n(&t.data.timestamp, ms, __ATOMIC_RELAXED); }

inline double loadLastValue(const MqttTagInfo& t)
{
    double v;
    __atomic_load(&t.lastValue, &v, __ATOMIC_RELAXED);
    return v;
}

inline void storeLastValue(MqttTagInfo& t, double v) { __atomic_store(&t.lastValue, &v, __ATOMIC_RELAXED); }

inline ExternTagData loadTagData(const MqttTagInfo& t)
{
    ExternTagData d {};
    d.value = loadTagValue(t);
    d.quality = loadTagQuality(t);
    d.timestamp = loadTagTimestamp(t);
    return d;
}

// A fresh value: the value, quality 0 and the given time.
inline void storeFreshTagData(MqttTagInfo& t, double v, int64_t ms)
{
    storeTagValue(t, v);
    storeTagQuality(t, 0);
    storeTagTimestamp(t, ms);
}
