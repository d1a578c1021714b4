// One payload a publishing session could not send when it was produced.
#pragma once

#include <cstdint>
#include <string>

struct OfflineEntry {
    uint64_t seq = 0; // position in its store, assigned by the store on append; 1, 2, 3 ...
    std::string topic;
    std::string payload; // the exact bytes that go to the broker
    int qos = 0;
    int retain = 0;
    int64_t createdMs = 0; // when the payload was built, ms since the epoch
};

// What one append did to the store.
struct OfflineAppend {
    bool stored = false; // false: the store could not take the entry (a spool that failed)
    uint64_t dropped = 0; // oldest entries removed to keep the bounds
};
