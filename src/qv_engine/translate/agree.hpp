#pragma once
// translate::agree: settles the words of successive drafts of one caption line; only the
// prefix on which two drafts in a row agree is released. One object per line, owned by
// the translator's worker thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::translate::agree {

class LocalAgreement {
 public:
  // LocalAgreement::push: the newest draft; the agreed words when they changed.
  std::optional<std::string> push(std::string_view hypothesis);

  std::vector<std::string> prev;
  std::vector<std::string> committed;
};

}  // namespace qv_engine::translate::agree
