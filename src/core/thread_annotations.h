// Lock annotations for clang's thread-safety analysis (-Wthread-safety, on in the clang
// build). Other compilers see nothing. Members name the lock that guards them with
// GUARDED_BY; functions that expect a lock held say REQUIRES. The locks themselves are
// Mutex and SharedMutex (core/mutex.h), which carry the capability the
// analysis tracks.
#pragma once

#if defined(__clang__)
#define CALVERIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CALVERIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CALVERIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CALVERIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CALVERIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CALVERIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CALVERIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CALVERIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CALVERIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CALVERIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CALVERIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CALVERIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CALVERIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CALVERIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CALVERIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CALVERIN_THREAD_ANNOTATION(no_thread_safety_analysis)
