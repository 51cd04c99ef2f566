// A mutex that spins a little before it sleeps, for critical sections of a few hundred
// nanoseconds taken by many threads, and its scoped lock. Invariant: it is a plain pthread mutex
// otherwise (understood by the sanitizers), never held across a system call, and annotated so
// that clang's thread-safety analysis checks every field it guards.
#pragma once

#include <pthread.h>

#include "base/thread_safety.hpp"

namespace mordavine {

class CAPABILITY("mutex") AdaptiveMutex {
  public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // A holder is out again within a spin: sleeping, and waking it, would cost far more.
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }

  private:
    pthread_mutex_t mutex_;
};

// Holds the mutex for a scope (std::lock_guard carries no annotations for the analysis).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(AdaptiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    AdaptiveMutex& mutex_;
};

}  // namespace mordavine
