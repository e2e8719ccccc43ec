/*
 * Starts a thread with a stack of kThreadStackSize and returns 0 or the first pthread error
 * number.
 */
#include "DetachedThread.h"

#include <pthread.h>

int StartDetachedThread(void* (*entry)(void*), void* argument) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = pthread_attr_setstacksize(&attributes, kThreadStackSize);
  if (error == 0) {
    pthread_t thread;
    error = pthread_create(&thread, &attributes, entry, argument);
  }
  // Reached on failure too; a created thread no longer needs the attributes.
  pthread_attr_destroy(&attributes);
  return error;
}
