#pragma once
// The published SFrame test vectors (header encodings and whole frames per cipher
// suite), read from the project's vectors folder.

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "vector_files.hpp"

namespace qv_e2e::testing {

inline qv_base::Bytes unhex(const std::string& hex) {
  qv_base::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A missing file fails every test that asks, not only the first.
inline const nlohmann::json& sframe_vectors() {
  static const nlohmann::json j = qv_testing::read_vector_json("sframe/test-vectors.json");
  if (j.is_null()) {
    static const nlohmann::json empty =
        nlohmann::json::object({{"header", nlohmann::json::array()}, {"sframe", nlohmann::json::array()}});
    ADD_FAILURE() << "no SFrame vectors in " << qv_testing::vectors_dir();
    return empty;
  }
  return j;
}

// The whole-frame vector of a cipher suite (the suite of this system is 4).
inline const nlohmann::json& sframe_suite(int suite) {
  for (const auto& v : sframe_vectors().at("sframe")) {
    if (v.at("cipher_suite").get<int>() == suite) return v;
  }
  ADD_FAILURE() << "no SFrame vector for cipher suite " << suite;
  static const nlohmann::json none;
  return none;
}

}  // namespace qv_e2e::testing
