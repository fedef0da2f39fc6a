// Mutexes the compiler can check. Under clang with -Wthread-safety (every
// clang build of this tree, the fuzz build among them) the annotations below
// let it prove at compile time that a field marked TAVRIN_GUARDED_BY(mu) is
// only touched with `mu` held, that a function marked TAVRIN_REQUIRES(mu) is
// only called with it held and one marked TAVRIN_EXCLUDES(mu) only without
// it, and that TAVRIN_ACQUIRED_AFTER gives the order of nested locks. Under
// g++ the annotations are empty and these are plain std mutexes.
//
// Hold them through the scoped locks here (MutexLock, WriterLock,
// ReaderLock): the analysis does not see std::lock_guard and friends.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define TAVRIN_CAPABILITY(name) TAVRIN_THREAD_ANNOTATION(capability(name))
#define TAVRIN_SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define TAVRIN_GUARDED_BY(mu) TAVRIN_THREAD_ANNOTATION(guarded_by(mu))
#define TAVRIN_PT_GUARDED_BY(mu) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TAVRIN_ACQUIRED_AFTER(...) TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TAVRIN_ACQUIRED_BEFORE(...) TAVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAVRIN_REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRIN_REQUIRES_SHARED(...) \
  TAVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TAVRIN_EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRIN_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE_SHARED(...) TAVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_SHARED(...) TAVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_GENERIC(...) \
  TAVRIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TAVRIN_NO_THREAD_SAFETY_ANALYSIS TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavrin {

// std::mutex, annotated. Not copyable or movable.
class TAVRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TAVRIN_ACQUIRE() { m_.lock(); }
  void unlock() TAVRIN_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// std::shared_mutex, annotated: exclusive for writers, shared for readers.
class TAVRIN_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TAVRIN_ACQUIRE() { m_.lock(); }
  void unlock() TAVRIN_RELEASE() { m_.unlock(); }
  void lock_shared() TAVRIN_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() TAVRIN_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope.
class TAVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TAVRIN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TAVRIN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class TAVRIN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) TAVRIN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() TAVRIN_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class TAVRIN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TAVRIN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() TAVRIN_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tavrin
