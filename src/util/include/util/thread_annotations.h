// Clang's thread safety attributes, so that the compiler checks which lock
// guards what (clang's -Wthread-safety; .ci/thread-safety builds with it).
// Spelled as abseil spells them. Other compilers see nothing: the
// attributes are a check, not code.
#pragma once

#if defined(__clang__)
#define CHARCOUNT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CHARCOUNT_THREAD_ANNOTATION(x)
#endif

// A field that only a holder of the capability may read or write.
#define GUARDED_BY(x) CHARCOUNT_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee only a holder of the capability may touch.
#define PT_GUARDED_BY(x) CHARCOUNT_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: a capability taken while another is held. Checked by clang
// with -Wthread-safety-beta.
#define ACQUIRED_AFTER(...) CHARCOUNT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CHARCOUNT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// A function called with the capability held, and returning with it held.
#define REQUIRES(...) CHARCOUNT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CHARCOUNT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// A function that takes, or lets go of, the capability.
#define ACQUIRE(...) CHARCOUNT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CHARCOUNT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CHARCOUNT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function that must not be called with the capability held: it takes it
// itself, or does what may not happen under it.
#define EXCLUDES(...) CHARCOUNT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that tells the analysis the capability is held, unchecked.
#define ASSERT_CAPABILITY(x) CHARCOUNT_THREAD_ANNOTATION(assert_capability(x))

// A function that returns a reference to the capability.
#define RETURN_CAPABILITY(x) CHARCOUNT_THREAD_ANNOTATION(lock_returned(x))

// A type whose objects are capabilities (a mutex), and an object that
// holds one for its lifetime (a lock guard).
#define CAPABILITY(x) CHARCOUNT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CHARCOUNT_THREAD_ANNOTATION(scoped_lockable)

// A function the analysis does not look into, for what it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS CHARCOUNT_THREAD_ANNOTATION(no_thread_safety_analysis)
