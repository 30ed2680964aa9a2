#pragma once
// Reads the published test vectors (tests/data/ unless the build's QV_VECTORS_DIR names
// another folder). A missing or unreadable file fails the calling test with its path: a
// vector test never passes by finding nothing to check.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace qv_testing {

inline std::filesystem::path vectors_dir() { return std::filesystem::path(QV_VECTORS_DIR); }

// read_vector_json: the JSON document at `relative` inside the vectors folder, or null
// (which iterates as empty) after failing the current test.
inline nlohmann::json read_vector_json(const std::string& relative) {
  const std::filesystem::path path = vectors_dir() / relative;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing test vector file " << path
                  << " (tests/data/README.md lists the files; QV_VECTORS_DIR names the folder)";
    return nullptr;
  }
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "test vector file " << path << " is not valid JSON";
    return nullptr;
  }
  return doc;
}

}  // namespace qv_testing
