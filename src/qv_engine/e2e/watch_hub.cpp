/*
 * Wipes queued texts with OPENSSL_cleanse, whose writes the compiler cannot drop as dead stores.
 */
#include "qv_engine/e2e/watch_hub.hpp"

#include <openssl/crypto.h>

namespace qv_engine::e2e_watch::detail {

void wipe_lines(std::deque<std::string>& lines) {
  for (std::string& s : lines) OPENSSL_cleanse(s.data(), s.size());
  lines.clear();
}

}  // namespace qv_engine::e2e_watch::detail
