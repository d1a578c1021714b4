// The driver's mutexes with the lock rules written where clang's
// -Wthread-safety analysis checks them.
//
// Mutex and SharedMutex are std::mutex and std::shared_mutex whose lock
// operations carry capability attributes; MutexLock, SharedLock and
// ExclusiveLock are the scoped holders the analysis follows. Under other
// compilers the attributes are empty and the types are the standard ones.
// Code that needs the standard type itself (a std::condition_variable wait)
// can still bind to the base class, outside the analysis.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define MQTT_THREAD_ATTR(x) __attribute__((x))
#else
#define MQTT_THREAD_ATTR(x)
#endif

#define MQTT_CAPABILITY(x) MQTT_THREAD_ATTR(capability(x))
#define MQTT_SCOPED_CAPABILITY MQTT_THREAD_ATTR(scoped_lockable)
#define MQTT_GUARDED_BY(x) MQTT_THREAD_ATTR(guarded_by(x))
#define MQTT_REQUIRES(...) MQTT_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define MQTT_ACQUIRE(...) MQTT_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define MQTT_ACQUIRE_SHARED(...) MQTT_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define MQTT_RELEASE(...) MQTT_THREAD_ATTR(release_capability(__VA_ARGS__))
#define MQTT_RELEASE_SHARED(...) MQTT_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define MQTT_EXCLUDES(...) MQTT_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define MQTT_NO_THREAD_SAFETY_ANALYSIS MQTT_THREAD_ATTR(no_thread_safety_analysis)

class MQTT_CAPABILITY("mutex") Mutex : public std::mutex
{
public:
    void lock() MQTT_ACQUIRE() { std::mutex::lock(); }
    void unlock() MQTT_RELEASE() { std::mutex::unlock(); }
};

class MQTT_CAPABILITY("mutex") SharedMutex : public std::shared_mutex
{
public:
    void lock() MQTT_ACQUIRE() { std::shared_mutex::lock(); }
    void unlock() MQTT_RELEASE() { std::shared_mutex::unlock(); }
    void lock_shared() MQTT_ACQUIRE_SHARED() { std::shared_mutex::lock_shared(); }
    void unlock_shared() MQTT_RELEASE_SHARED() { std::shared_mutex::unlock_shared(); }
};

// Holds a Mutex for its scope.
class MQTT_SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex& m) MQTT_ACQUIRE(m)
        : m_(m)
    {
        m_.lock();
    }
    ~MutexLock() MQTT_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// Holds a SharedMutex shared for its scope.
class MQTT_SCOPED_CAPABILITY SharedLock
{
public:
    explicit SharedLock(SharedMutex& m) MQTT_ACQUIRE_SHARED(m)
        : m_(m)
    {
        m_.lock_shared();
    }
    ~SharedLock() MQTT_RELEASE() { m_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_;
};

// Holds a SharedMutex exclusively for its scope.
class MQTT_SCOPED_CAPABILITY ExclusiveLock
{
public:
    explicit ExclusiveLock(SharedMutex& m) MQTT_ACQUIRE(m)
        : m_(m)
    {
        m_.lock();
    }
    ~ExclusiveLock() MQTT_RELEASE() { m_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SharedMutex& m_;
};
