// A mutex that spins a little before it sleeps, for critical sections of a few hundred
// nanoseconds taken by many threads. Invariant: it is a plain pthread mutex otherwise (lockable
// by std::unique_lock, understood by the sanitizers), never held across a system call.
#pragma once

#include <pthread.h>

namespace mordavine {

class AdaptiveMutex {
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

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

  private:
    pthread_mutex_t mutex_;
};

}  // namespace mordavine
