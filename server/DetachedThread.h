// DetachedThread: starts the server's long-lived threads (the poller and the
// client threads), detached and on small stacks.
//
// Callable from any thread; keeps no state. The new thread owns whatever its
// argument hands over.
#pragma once

#include <cstddef>

// Stack size of the poller and client threads. The deepest path of a client
// thread, measured on a session that sent every command (GetAudit reading a
// state file through SQLite, GetSched with cron and sun schedules, a timer,
// a watch, a 5000-byte line) and on one whose send failed (the unwinder),
// touches 12 KiB of its stack, 4 KiB of which are the thread's control block
// and thread-local storage at its top; the poller touches 8 KiB. A session's
// buffers live on the heap. 64 KiB leaves five times the deepest path for
// what the measurement missed, and lets a 32-bit process hold four times as
// many sessions as the 256 KiB it replaced. Sanitizers grow every frame two
// to three times and run parts of their runtimes on the thread's stack, so
// their builds keep 256 KiB. Where the C library demands more
// (PTHREAD_STACK_MIN, 128 KiB on MIPS), its minimum is taken.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kThreadStackSize = std::size_t{256} * 1024;
#else
constexpr std::size_t kThreadStackSize = std::size_t{64} * 1024;
#endif

// Starts a detached thread with kThreadStackSize (or the C library's
// minimum, when that is larger); 0 on success, else the pthread_create error.
int StartDetachedThread(void* (*entry)(void*), void* argument);
