#pragma once
// What every model of the engine opens its networks with: the session options, and the
// verified bytes of a model folder's files.
//
// A load checks each file against the pack manifest by hashing the bytes it read, and the
// models are built from those very bytes (never by opening the path a second time), so
// what was checked is what runs.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "support/ort/ort.hpp"

namespace vt {

// A model folder's files as checked: file name -> bytes.
using ModelFiles = std::map<std::string, std::vector<uint8_t>>;

// The bytes of one file of the folder; raises when the load did not supply it.
const std::vector<uint8_t>& fileBytes(const ModelFiles& files, const std::string& name);

// The lines of a model's text file (a vocabulary, a token list); a last line without a
// line feed counts.
std::vector<std::string> readLines(const std::vector<uint8_t>& bytes);

// The session options of every network: intra-op threads `threads` when at least 2, else
// 1; one inter-op thread; sequential execution; all graph optimisations; idle workers do
// not spin. Raises on any runtime failure.
ort::SessionOptions sessionOptions(int threads);

// A session over a network's bytes with sessionOptions(threads). Raises on failure with
// the runtime's message.
ort::Session openNetwork(const ort::Env& env, std::span<const uint8_t> model, int threads);

}  // namespace vt
