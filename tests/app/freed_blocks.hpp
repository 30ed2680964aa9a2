#pragma once
// Watches what the program's own threads free, through the address sanitizer's free hook
// (it runs before a block is released, while its bytes are still there): a block freed
// while it still holds the watched bytes is counted. Threads named "qv-..." and the
// thread that started the watch are watched; the local stand-ins that share the process
// are not. Without the sanitizer nothing can be watched: available() is false.
//
// The hook must not allocate: it reads the thread's name into a fixed buffer and searches
// the block in place.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace qv_test {

class FreedBlockWatch {
 public:
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }

  // Starts counting freed blocks that hold `pattern` (1 to 64 bytes).
  static void start(std::span<const uint8_t> pattern) {
    State& s = state();
    std::memcpy(s.pattern, pattern.data(), std::min(pattern.size(), sizeof(s.pattern)));
    s.pattern_len = std::min(pattern.size(), sizeof(s.pattern));
    s.starter = pthread_self();
    s.found.store(0);
    install();
    s.on.store(true);
  }
  // Stops watching; the blocks found since start.
  static size_t stop() {
    state().on.store(false);
    return state().found.load();
  }

 private:
  struct State {
    std::atomic<bool> on{false};
    std::atomic<size_t> found{0};
    uint8_t pattern[64] = {};
    size_t pattern_len = 0;
    pthread_t starter{};
  };
  static State& state() {
    static State s;
    return s;
  }

#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void*, size_t) {}
  static void on_free(const volatile void* ptr) {
    State& s = state();
    if (!s.on.load(std::memory_order_relaxed) || !ptr) return;
    if (!pthread_equal(pthread_self(), s.starter)) {
      char name[16] = {};
      if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || std::strncmp(name, "qv-", 3) != 0) return;
    }
    const void* p = const_cast<const void*>(ptr);
    const size_t size = __sanitizer_get_allocated_size(p);
    if (size < s.pattern_len) return;
    if (memmem(p, size, s.pattern, s.pattern_len)) s.found.fetch_add(1);
  }
  static void install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    (void)installed;
  }
#else
  static void install() {}
#endif
};

}  // namespace qv_test
