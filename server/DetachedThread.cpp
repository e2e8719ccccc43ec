/*
 * Sets up thread attributes, starts the thread with them and returns the first error met, skipping
 * the steps after it.
 */
#include "DetachedThread.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>

int StartDetachedThread(void* (*entry)(void*), void* argument) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  const std::size_t least = PTHREAD_STACK_MIN;  // a call to sysconf with some C libraries
  // pthread_attr_setstacksize fails with EINVAL below the minimum.
  error = pthread_attr_setstacksize(&attributes, std::max(kThreadStackSize, least));
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) {
    pthread_t thread;
    // On failure entry never runs, so argument remains the caller's to release.
    error = pthread_create(&thread, &attributes, entry, argument);
  }
  pthread_attr_destroy(&attributes);
  return error;
}
