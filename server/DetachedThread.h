// DetachedThread: starts the server's long-lived threads (the poller and the
// client threads), detached and on small stacks.
//
// Callable from any thread; keeps no state. The new thread owns whatever its
// argument hands over.
#pragma once

#include <cstddef>

// Stack size of the poller and client threads: room for a session (whose
// buffers live on the heap) with a wide margin, and small enough that a
// 32-bit process can hold thousands of sessions.
constexpr std::size_t kThreadStackSize = std::size_t{256} * 1024;

// Starts a detached thread with kThreadStackSize; 0 on success, else the
// pthread_create error.
int StartDetachedThread(void* (*entry)(void*), void* argument);
