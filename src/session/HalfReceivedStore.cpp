#include "HalfReceivedStore.h"

#include <MQTTAsync.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "SparkplugSession.h"

namespace
{

// One store: the library's key ("r-<id>", "r5-<id>" under MQTT 5) to the
// record it wrote.
using Store = std::map<std::string, std::string>;

std::mutex gMutex; // guards gStores and every store in it
// Keyed by client identifier and server URI. Stores are never erased, so
// the handle the library keeps stays valid across its clients.
std::map<std::pair<std::string, std::string>, std::unique_ptr<Store>> gStores;

// The library's keys of received QoS 2 messages begin with "r"; those of
// sent messages, PUBRELs and queued commands with "s", "c" and "q".
bool isReceivedRecord(const char* key) { return key != nullptr && key[0] == 'r'; }

Store& storeOf(void* handle) { return *static_cast<Store*>(handle); }

// The library calls these from C: no exception may leave them, so a failed
// allocation is the persistence error the library expects.
int openStore(void** handle, const char* clientId, const char* serverUri, void*)
{
    try {
        std::lock_guard<std::mutex> lock(gMutex);
        std::unique_ptr<Store>& store = gStores[{ clientId ? clientId : "", serverUri ? serverUri : "" }];
        if (!store)
            store = std::make_unique<Store>();
        *handle = store.get();
        return 0;
    } catch (...) {
        return MQTTCLIENT_PERSISTENCE_ERROR;
    }
}

int closeStore(void*) { return 0; }

int putRecord(void* handle, char* key, int bufcount, char* buffers[], int buflens[])
{
    if (!isReceivedRecord(key))
        return 0;
    try {
        std::string record;
        for (int i = 0; i < bufcount; ++i)
            record.append(buffers[i], static_cast<size_t>(buflens[i]));
        std::lock_guard<std::mutex> lock(gMutex);
        storeOf(handle)[key] = std::move(record);
        return 0;
    } catch (...) {
        return MQTTCLIENT_PERSISTENCE_ERROR;
    }
}

// The library frees what it is given with its own allocator, which tracks
// its blocks and leaves any other block unfreed: every buffer and key list
// handed to it comes from MQTTAsync_malloc.
char* libraryCopy(const std::string& bytes, bool terminate)
{
    char* copy = static_cast<char*>(MQTTAsync_malloc(bytes.size() + (terminate ? 1 : 0)));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, bytes.data(), bytes.size());
    if (terminate)
        copy[bytes.size()] = '\0';
    return copy;
}

int getRecord(void* handle, char* key, char** buffer, int* buflen)
{
    std::lock_guard<std::mutex> lock(gMutex);
    const Store& store = storeOf(handle);
    const auto it = store.find(key);
    if (it == store.end())
        return MQTTCLIENT_PERSISTENCE_ERROR;
    char* copy = libraryCopy(it->second, false);
    if (copy == nullptr)
        return MQTTCLIENT_PERSISTENCE_ERROR;
    *buffer = copy;
    *buflen = static_cast<int>(it->second.size());
    return 0;
}

int removeRecord(void* handle, char* key)
{
    std::lock_guard<std::mutex> lock(gMutex);
    storeOf(handle).erase(key);
    return 0;
}

int listKeys(void* handle, char*** keys, int* nkeys)
{
    std::lock_guard<std::mutex> lock(gMutex);
    const Store& store = storeOf(handle);
    *keys = nullptr;
    *nkeys = 0;
    if (store.empty())
        return 0;
    char** list = static_cast<char**>(MQTTAsync_malloc(store.size() * sizeof(char*)));
    if (list == nullptr)
        return MQTTCLIENT_PERSISTENCE_ERROR;
    int n = 0;
    for (const auto& entry : store) {
        list[n] = libraryCopy(entry.first, true);
        if (list[n] == nullptr)
            break;
        ++n;
    }
    *keys = list;
    *nkeys = n;
    return 0;
}

int clearStore(void* handle)
{
    std::lock_guard<std::mutex> lock(gMutex);
    storeOf(handle).clear();
    return 0;
}

int containsKey(void* handle, char* key)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return storeOf(handle).count(key) != 0 ? 0 : MQTTCLIENT_PERSISTENCE_ERROR;
}

// The library refuses a persistence without a context; the stores are
// found through the handle, so the context is only a non-null mark.
MQTTClient_persistence gPersistence { &gStores, openStore, closeStore, putRecord, getRecord, removeRecord, listKeys,
    clearStore, containsKey };

} // namespace

bool keepsHalfReceived(const MqttSessionInfo& s, int mqttVersion)
{
    return mqttVersion != MQTTVERSION_5 && s.dir == SessionDirection::Subscribe && s.cleanSession == 0
        && !isSparkplugSession(s);
}

MQTTClient_persistence* halfReceivedPersistence() { return &gPersistence; }

std::size_t halfReceivedRecords(const char* clientId, const char* serverUri)
{
    std::lock_guard<std::mutex> lock(gMutex);
    const auto it = gStores.find({ clientId, serverUri });
    return it == gStores.end() ? 0 : it->second->size();
}
