// LimitMap: a bounded concurrent map that forgets its oldest keys. Keys are evicted first
// in, first out, by the time they were first put; neither Get nor a repeated Put of a
// present key moves a key. Once `limit` distinct keys have been put, each new key evicts
// the oldest one, so between calls the map holds at most limit - 1 keys.
//
// Get takes no lock: the table is an open-addressing hash table guarded by a sequence
// counter, and a reader that overlaps a Put simply reads again. Puts are serialised by a
// mutex, which gives the results of one Put at a time. Because readers may look at a slot
// while it is being rewritten, keys and values are copied in and out as machine words: both
// must be trivially copyable, and Hash must be callable on any key.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace kettrin {

template <class K, class V, class Hash = std::hash<K>>
class LimitMap {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "LimitMap copies keys and values as raw words");
  static_assert(std::is_default_constructible_v<V>, "Get returns an empty V when not found");

 public:
  explicit LimitMap(int64_t limit)
      : limit_(limit), queue_(static_cast<size_t>(limit > 1 ? limit : 1)) {
    // At most limit keys are stored during a Put (the new one before the oldest goes), so a
    // table of at least twice that keeps probe sequences short.
    size_t want = static_cast<size_t>(limit > 1 ? limit : 1) * 2;
    capacity_ = std::bit_ceil(want < 8 ? size_t{8} : want);
    mask_ = capacity_ - 1;
    slots_ = std::make_unique<std::atomic<uint64_t>[]>(capacity_ * kSlotWords);
  }
  LimitMap(const LimitMap&) = delete;
  LimitMap& operator=(const LimitMap&) = delete;

  // The value stored under key and true, or an empty value and false.
  std::pair<V, bool> Get(const K& key) const {
    const uint64_t h = tag(key);
    for (;;) {
      uint64_t v1 = version_.load(std::memory_order_acquire);
      if (v1 & 1) continue;  // a Put is rewriting the table
      V value{};
      bool found = false;
      size_t i = h & mask_;
      for (size_t probes = 0; probes < capacity_; ++probes, i = (i + 1) & mask_) {
        uint64_t state = slot(i)[0].load(std::memory_order_relaxed);
        if (state == 0) break;
        if (state != h) continue;
        K k = loadKey(i);
        if (k == key) {
          value = loadValue(i);
          found = true;
          break;
        }
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (version_.load(std::memory_order_relaxed) == v1) return {value, found};
    }
  }

  // Stores value under key. A key already present keeps its place in the eviction order;
  // a new key that makes the count reach the limit evicts the oldest key first.
  void Put(const K& key, const V& value) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t h = tag(key);
    beginWrite();
    if (size_t i = find(key, h); i != kNone) {
      storeValue(i, value);
      endWrite();
      return;
    }
    insert(key, value, h);
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 >= limit_ && qlen_ > 0) {
      K oldest = queue_[qhead_];
      qhead_ = (qhead_ + 1) % queue_.size();
      --qlen_;
      if (erase(oldest)) count_.fetch_sub(1, std::memory_order_relaxed);
    }
    endWrite();
    if (qlen_ == queue_.size()) {
      // Only reachable with a limit below 2; the oldest key then makes room.
      qhead_ = (qhead_ + 1) % queue_.size();
      --qlen_;
    }
    queue_[(qhead_ + qlen_) % queue_.size()] = key;
    ++qlen_;
  }

  // Keys put and not yet evicted.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int64_t Limit() const { return limit_; }

 private:
  static constexpr size_t kNone = ~size_t{0};
  static constexpr size_t kKeyWords = (sizeof(K) + 7) / 8;
  static constexpr size_t kValueWords = (sizeof(V) + 7) / 8;
  // Word 0 holds the key's hash with the top bit set (0 marks an empty slot).
  static constexpr size_t kSlotWords = 1 + kKeyWords + kValueWords;

  static uint64_t tag(const K& key) {
    return static_cast<uint64_t>(Hash{}(key)) | (uint64_t{1} << 63);
  }

  std::atomic<uint64_t>* slot(size_t i) const { return &slots_[i * kSlotWords]; }

  template <class T>
  static T loadWords(const std::atomic<uint64_t>* src) {
    uint64_t words[(sizeof(T) + 7) / 8];
    for (size_t w = 0; w < std::size(words); ++w) words[w] = src[w].load(std::memory_order_relaxed);
    T out;
    std::memcpy(static_cast<void*>(&out), words, sizeof(T));
    return out;
  }
  template <class T>
  static void storeWords(std::atomic<uint64_t>* dst, const T& v) {
    uint64_t words[(sizeof(T) + 7) / 8] = {};
    std::memcpy(words, static_cast<const void*>(&v), sizeof(T));
    for (size_t w = 0; w < std::size(words); ++w) dst[w].store(words[w], std::memory_order_relaxed);
  }
  K loadKey(size_t i) const { return loadWords<K>(slot(i) + 1); }
  V loadValue(size_t i) const { return loadWords<V>(slot(i) + 1 + kKeyWords); }
  void storeValue(size_t i, const V& v) { storeWords(slot(i) + 1 + kKeyWords, v); }

  void beginWrite() {
    version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void endWrite() { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // The writer's own lookups; called with mu_ held.
  size_t find(const K& key, uint64_t h) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t state = slot(i)[0].load(std::memory_order_relaxed);
      if (state == 0) return kNone;
      if (state == h && loadKey(i) == key) return i;
    }
  }
  void insert(const K& key, const V& value, uint64_t h) {
    size_t i = h & mask_;
    while (slot(i)[0].load(std::memory_order_relaxed) != 0) i = (i + 1) & mask_;
    storeWords(slot(i) + 1, key);
    storeValue(i, value);
    slot(i)[0].store(h, std::memory_order_relaxed);
  }
  void copySlot(size_t to, size_t from) {
    for (size_t w = 0; w < kSlotWords; ++w) {
      slot(to)[w].store(slot(from)[w].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  }
  // Removes key, shifting later members of its probe run back so that no tombstones pile
  // up while the map keeps turning over.
  bool erase(const K& key) {
    size_t hole = find(key, tag(key));
    if (hole == kNone) return false;
    for (size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      uint64_t state = slot(j)[0].load(std::memory_order_relaxed);
      if (state == 0) break;
      size_t home = state & mask_;
      // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
      bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!homeBetween) {
        copySlot(hole, j);
        hole = j;
      }
    }
    slot(hole)[0].store(0, std::memory_order_relaxed);
    return true;
  }

  const int64_t limit_;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  std::atomic<uint64_t> version_{0};
  std::atomic<int64_t> count_{0};

  std::mutex mu_;
  // Keys in the order they were first put, as a ring buffer.
  std::vector<K> queue_;
  size_t qhead_ = 0;
  size_t qlen_ = 0;
};

template <class K, class V, class Hash = std::hash<K>>
LimitMap<K, V, Hash>* NewLimitMap(int64_t limit) {
  return new LimitMap<K, V, Hash>(limit);
}

}  // namespace kettrin
