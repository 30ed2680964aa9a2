#pragma once
// The page's end of the picture channel in the live tests: counts the messages of each
// kind (the first byte) and keeps the size of the biggest refinement message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "app/session/live/picture.hpp"
#include "base/bytes.hpp"

namespace qv_app::testing {

class CountingPage final : public session::PictureChannel {
 public:
  bool send(qv_base::Bytes m) override {
    std::lock_guard lock(mutex_);
    if (!m.empty()) ++kinds_[m[0]];
    if (!m.empty() && m[0] == 4 && m.size() > biggest_refine_) biggest_refine_ = m.size();
    return true;
  }
  size_t of_kind(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return kinds_[kind];
  }
  size_t biggest_refine() const {
    std::lock_guard lock(mutex_);
    return biggest_refine_;
  }

 private:
  mutable std::mutex mutex_;
  std::array<size_t, 256> kinds_{};
  size_t biggest_refine_ = 0;
};

}  // namespace qv_app::testing
