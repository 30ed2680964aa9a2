#pragma once
// vt::Spm: the SentencePiece reader of the machine translator. Reads the piece table of a
// ".spm" model file (a protocol-buffers message, walked in place) and splits text into
// pieces with the unigram (Viterbi) search over that table. Normalises nothing but
// whitespace. Filled once by `load`, read-only afterwards; the translator's job thread
// only.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt {

// The word-start symbol U+2581, standing for a space before a word.
inline constexpr std::string_view kMark = "\xE2\x96\x81";

// The text with tab, line feed, carriage return and space dropped at both ends and every
// inner run of them folded to one space; every other byte kept.
std::string normaliseSpaces(std::string_view text);

// Reads one base-128 varint (at most 10 bytes, least significant group first) at `p`,
// advancing it. False when the data ends first or the tenth byte still continues.
bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& value);

class Spm {
 public:
  // Reads the model file. False when it cannot be read, is empty or larger than 64 MiB,
  // is malformed, or holds no normal or user-defined piece.
  bool load(const std::string& path);
  // The same over bytes already read (the engine loads from verified bytes).
  bool loadBytes(const uint8_t* data, size_t size);
  // The pieces of the text, in order; an empty text gives the word-start symbol alone.
  std::vector<std::string> encode(std::string_view text) const;

 private:
  bool parsePiece(const uint8_t* p, const uint8_t* end);

  std::unordered_map<std::string, float> scores_;
  size_t longest_ = 0;
  float lowest_ = 0;
};

}  // namespace vt
