// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards a field, which locks a function needs or must not hold. They
// are checked by the clang build of scripts/thread-safety and are empty for
// any other compiler, so they cost nothing in the shipped build.
//
// std::mutex carries no annotations in libstdc++; lock through base::Mutex
// and base::MutexLock (base/mutex.h) wherever a field is GUARDED_BY.
#pragma once

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) QM_THREAD_ANNOTATION(capability(name))
// On a class: an RAII object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only with the lock held.
#define GUARDED_BY(lock) QM_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points to is read or written only with the lock.
#define PT_GUARDED_BY(lock) QM_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a lock: the order in which locks may be taken.
#define ACQUIRED_AFTER(...) QM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function: the caller holds these locks.
#define EXCLUSIVE_LOCKS_REQUIRED(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (it takes them, or it
// waits for a thread that takes them).
#define LOCKS_EXCLUDED(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function returning a lock.
#define LOCK_RETURNED(lock) QM_THREAD_ANNOTATION(lock_returned(lock))

// On a function: takes or releases these locks (no argument: `this`).
#define ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: returns only when the lock is held.
#define ASSERT_CAPABILITY(lock) QM_THREAD_ANNOTATION(assert_capability(lock))

// On a function whose locking the analysis cannot follow. Say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)
