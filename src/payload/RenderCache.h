// The number texts of one publishing session's payload template, each kept
// with the bits of the value it was written from, so that a publish writes
// again only the values that changed since the last one. Real sessions
// publish large payloads of which few values change between publishes.
//
// One cache belongs to one session's plan (SessionPlan::rendered) and lives
// as long as the plan. Any publishing thread (the session's own in modes 1
// and 2, host threads in mode 0) renders through it; its mutex is held for a
// whole payload, so two publishers of one session write one after the
// other (they send one after the other anyway, under the session's
// clientMutex); a writer that finds it held retries briefly before it
// sleeps (SpinningLock). Nothing else is locked while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/SpinningLock.h"
#include "config/ThreadSafety.h"
#include "payload/JsonNode.h"

class RenderCache
{
public:
    explicit RenderCache(size_t slots)
        : entries_(slots)
    {
    }

    // Appends the template `t` (the one this cache was made for) to `out`,
    // each slot's number being write(valueOf(slot's tag), out). A slot whose
    // value has the very bits its kept text was written from, under the same
    // decimal point, gets that text instead. `write` must depend on nothing
    // but the value, the locale's decimal point and the session's precision
    // (fixed for the life of the plan that holds this cache), as
    // appendJsonNumber does, so the bytes are those of writing every number
    // afresh.
    template <typename ValueOf, typename Write>
    void render(const JsonTemplate& t, bool pointIsDot, ValueOf&& valueOf, Write&& write, std::string& out)
        MQTT_EXCLUDES(mutex_)
    {
        SpinningLock lock(mutex_);
        if (entries_.size() != t.slots.size())
            entries_.assign(t.slots.size(), Entry {});
        if (pointIsDot != pointIsDot_) {
            entries_.assign(entries_.size(), Entry {});
            pointIsDot_ = pointIsDot;
        }
        for (size_t i = 0; i < t.slots.size(); ++i) {
            out += t.texts[i];
            append(entries_[i], valueOf(t.slots[i]), out, write);
        }
        out += t.texts.back();
    }

private:
    static constexpr uint8_t kUnset = 0xff;
    // 32 bytes: "%.6g" text is at most 13 characters ("-1.23457e+308"); a
    // longer one is written every time.
    struct Entry {
        uint64_t bits = 0;
        uint8_t length = kUnset; // kUnset: nothing kept
        char text[23] = {};
    };

    template <typename Write> static void append(Entry& e, double value, std::string& out, Write& write)
    {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if (e.length != kUnset && e.bits == bits) {
            out.append(e.text, e.length);
            return;
        }
        const size_t from = out.size();
        write(value, out);
        const size_t length = out.size() - from;
        e.bits = bits;
        e.length = length < sizeof e.text ? static_cast<uint8_t>(length) : kUnset;
        if (e.length != kUnset)
            std::memcpy(e.text, out.data() + from, length);
    }

    Mutex mutex_;
    std::vector<Entry> entries_ MQTT_GUARDED_BY(mutex_);
    bool pointIsDot_ MQTT_GUARDED_BY(mutex_) = true;
};
