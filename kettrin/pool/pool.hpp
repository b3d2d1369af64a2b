// Pool: idle objects of one type kept for reuse, so that a steady stream of work (log
// lines, for one) recycles a small set of objects instead of allocating one each time.
// A per-thread cache sits in front of a shared store, so the common Get/Put pair takes no
// lock. The pool may drop idle objects at any time; nothing may rely on getting back an
// object it put.
//
// A Pool must outlive every thread that uses it (pools here live for the whole process).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kettrin {

template <class T>
class Pool {
 public:
  using MakeFunc = std::function<T*()>;
  using ResetFunc = std::function<void(T*)>;
  // keep(T*) decides whether an object put back is worth keeping (a grown buffer may not be).
  using KeepFunc = std::function<bool(const T*)>;

  Pool(MakeFunc make, ResetFunc reset, KeepFunc keep = nullptr)
      : make_(std::move(make)), reset_(std::move(reset)), keep_(std::move(keep)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (T* t : shared_) delete t;
  }

  // An idle object, or a new one from the make function; reset is applied either way.
  // The caller owns it until it calls Put.
  T* Get() {
    T* t = nullptr;
    Local* l = local();
    if (l != nullptr && !l->items.empty()) {
      t = l->items.back();
      l->items.pop_back();
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      if (!shared_.empty()) {
        t = shared_.back();
        shared_.pop_back();
      }
    }
    if (t == nullptr) t = make_();
    if (reset_) reset_(t);
    return t;
  }

  // Stores the object as idle; the caller must not touch it afterwards.
  void Put(T* t) {
    if (t == nullptr) return;
    if (keep_ && !keep_(t)) {
      delete t;
      return;
    }
    Local* l = local();
    if (l != nullptr && l->items.size() < kLocalMax) {
      l->items.push_back(t);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (l != nullptr) {
      // The thread's cache is full: move half of it to the shared store in one lock.
      for (size_t i = 0; i < kLocalMax / 2; ++i) {
        if (shared_.size() < kSharedMax) {
          shared_.push_back(l->items.back());
        } else {
          delete l->items.back();
        }
        l->items.pop_back();
      }
      l->items.push_back(t);
      return;
    }
    if (shared_.size() < kSharedMax) {
      shared_.push_back(t);
    } else {
      delete t;
    }
  }

 private:
  static constexpr size_t kLocalMax = 32;
  static constexpr size_t kSharedMax = 1024;

  // One thread's cache for one pool. When the thread ends, its idle objects go back to
  // the shared store of the pool they came from.
  struct Local {
    Pool* owner = nullptr;
    std::vector<T*> items;
    ~Local() {
      if (owner == nullptr) return;
      std::lock_guard<std::mutex> lock(owner->mu_);
      for (T* t : items) {
        if (owner->shared_.size() < kSharedMax) {
          owner->shared_.push_back(t);
        } else {
          delete t;
        }
      }
    }
  };

  // This thread's cache for this pool; none for a pool beyond the first few of one type,
  // which then works from the shared store alone.
  Local* local() {
    static thread_local Local slots[4];
    for (Local& l : slots) {
      if (l.owner == this) return &l;
      if (l.owner == nullptr) {
        l.owner = this;
        return &l;
      }
    }
    return nullptr;
  }

  MakeFunc make_;
  ResetFunc reset_;
  KeepFunc keep_;
  std::mutex mu_;
  std::vector<T*> shared_;
};

// The generic constructor under the name the rest of the system uses.
template <class T>
Pool<T>* NewPool(typename Pool<T>::MakeFunc make, typename Pool<T>::ResetFunc reset) {
  return new Pool<T>(std::move(make), std::move(reset));
}

}  // namespace kettrin
