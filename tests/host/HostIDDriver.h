/*
 * Host driver interface, as the host itself declares it (a separate copy of
 * the driver's header, so that the tests prove the binary interface).
 *
 * The host runtime calls a driver plug-in through the table of virtual
 * functions of IDDriver and exchanges tag values as ExternTagData records by
 * address, so the order of the operations below and the layout of the record
 * are part of the binary interface: never reorder, insert or retype anything.
 * The header stays plain C++11 so that any host can include it.
 */
#ifndef IDDRIVER_H
#define IDDRIVER_H

#include <cstdint>
#include <string>
#include <vector>

/* Quality byte of ExternTagData. The bits accumulate; a fresh value is 0. */
enum {
    TAG_QUALITY_FRESH = 0x00,
    TAG_QUALITY_NOT_TOPICAL = 0x40, /* the session's connection was lost */
    TAG_QUALITY_NOT_IN_PAYLOAD = 0x80 /* the last payload did not carry the tag */
};

/* One tag value. Fields naturally aligned, in this order. */
struct ExternTagData {
    double value;
    uint8_t quality;
    int64_t timestamp; /* milliseconds since the Unix epoch */
};

class IDDriver
{
public:
    virtual ~IDDriver() { }
    virtual int start(const std::string& path) = 0;
    virtual void stop() = 0;
    virtual int restart() = 0;
    virtual std::string status() = 0;
    virtual int onHotReload() = 0;
    virtual int readTag(int index, ExternTagData* out) = 0;
    virtual int writeTag(int index, ExternTagData* in) = 0;
    virtual int readTagBuffer(int index, std::vector<ExternTagData>& out) = 0;
    virtual int writeTagBuffer(int index, const std::vector<ExternTagData>& in) = 0;
};

/* Entry points a host looks up by name (dlsym). */
extern "C" {
typedef IDDriver* (*IDDriverCreateFn)();
typedef void (*IDDriverDestroyFn)(IDDriver*);
typedef void (*IDDriverResetFn)(IDDriver*);
}

#endif /* IDDRIVER_H */
