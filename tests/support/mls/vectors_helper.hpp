#pragma once
// Reads the MLS working group's JSON vectors for the tests.
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "base/b64.hpp"
#include "support/mls/codec.hpp"
#include "vector_files.hpp"

namespace mls::testing {

inline nlohmann::json load_vectors(const std::string& name) { return qv_testing::read_vector_json("mls/" + name); }

// The cases for cipher suite 1 (or all cases of files without a suite).
inline std::vector<nlohmann::json> suite1_cases(const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& c : load_vectors(name))
    if (!c.contains("cipher_suite") || c["cipher_suite"] == 1) out.push_back(c);
  return out;
}

inline Bytes hx(const nlohmann::json& v) {
  if (v.is_null()) return {};
  auto b = qv_base::unhex(v.get<std::string>());
  return b ? *b : Bytes{};
}

}  // namespace mls::testing
