// A scoped hold of a Mutex that tries for a short while before it sleeps,
// for locks that several host threads meet on and hold for microseconds:
// a session's clientMutex around a send, its RenderCache around a payload.
//
// Host threads writing tags of one mode-0 session each send under the
// session's clientMutex, which is held for a few microseconds per send. With
// a plain lock, a writer that finds it held sleeps in the kernel and is woken
// by the holder's unlock: two system calls and a context switch per send,
// several times the send itself on a virtualised machine, and the writers
// then take turns through the kernel. Retrying for about as long as one send
// takes lets the next writer in as soon as the holder leaves; after that it
// sleeps like any lock, so a holder that was descheduled costs no more than
// a bounded spin.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ThreadSafety.h"

class MQTT_SCOPED_CAPABILITY SpinningLock
{
public:
    explicit SpinningLock(Mutex& m) MQTT_ACQUIRE(m)
        : m_(m)
    {
        acquire(m);
    }
    ~SpinningLock() MQTT_RELEASE() { m_.unlock(); }
    SpinningLock(const SpinningLock&) = delete;
    SpinningLock& operator=(const SpinningLock&) = delete;

private:
    // About 10-20 µs of retries on current x86 cores before sleeping.
    static constexpr int kTries = 256;

    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static void acquire(Mutex& m) MQTT_NO_THREAD_SAFETY_ANALYSIS
    {
        for (int i = 0; i < kTries; ++i) {
            if (m.try_lock())
                return;
            for (int k = 0; k < 8; ++k)
                pause();
        }
        m.lock();
    }

    Mutex& m_;
};
