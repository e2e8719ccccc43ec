// ThreadAnnotations: the attributes of clang's thread-safety analysis, as
// macros that mark which lock guards a field and which locks a function
// takes, gives back or needs held.
//
// Clang checks them with -Wthread-safety (the clang build of scripts/test);
// other compilers see nothing, so the macros cost nothing there. They only
// mean something on a lock type that carries them itself: common/Mutex.h.
// Thread-safety: declarations only.
#pragma once

#if defined(__clang__)
#define KESTROVA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KESTROVA_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) KESTROVA_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY KESTROVA_THREAD_ATTRIBUTE(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) KESTROVA_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) KESTROVA_THREAD_ATTRIBUTE(pt_guarded_by(x))
// Locks that must be taken before (after) this one.
#define ACQUIRED_BEFORE(...) KESTROVA_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTROVA_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The caller holds the locks (and still holds them afterwards).
#define REQUIRES(...) KESTROVA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The function takes the locks and returns holding them.
#define ACQUIRE(...) KESTROVA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function gives back locks the caller held.
#define RELEASE(...) KESTROVA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the locks only when it returns the given value.
#define TRY_ACQUIRE(...) KESTROVA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) KESTROVA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// Tells the analysis that the lock is held here, where it cannot see it.
#define ASSERT_CAPABILITY(x) KESTROVA_THREAD_ATTRIBUTE(assert_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) KESTROVA_THREAD_ATTRIBUTE(lock_returned(x))
// Leaves the function unchecked; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS KESTROVA_THREAD_ATTRIBUTE(no_thread_safety_analysis)
