/*
 * Pins how the pending-update record and the update memory are written, read back and treated when
 * damaged. Tests that write files do so in a temporary folder and mostly compare whole file
 * contents, so a change in key order or spacing fails here too. Records go out through
 * write_pending, come back through read_pending, and are moved from Swapped to Confirmed by
 * confirm. Both writers use a sibling temporary file, so a write that fails must leave the earlier
 * content in place.
 */
#include "qv_update/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qv_update/signer.hpp"
#include "temp_dir.hpp"

namespace qv_update::install {
namespace {

namespace fs = std::filesystem;
using qv_test::read_text;
using qv_test::TempDir;
using qv_test::write_text;

// The state path and the phase vary between tests; the other values are fixed and must match the
// text in pretty(), so change both together.
Pending record_at(const fs::path& state, Phase phase) {
  return Pending{.layout = {.install = "/opt/Quorvel Session",
                            .staging = "/var/tmp/qv-stage",
                            .backup = "/var/tmp/qv-backup",
                            .state = state},
                 .new_version = "0.5.0",
                 .old_version = "0.4.12",
                 .phase = phase,
                 .exe_rel = "bin/QuorvelSession"};
}

// Spells out the expected bytes by hand, so the test does not lean on the writer it checks. There
// is no newline at the end. The state path goes in unescaped, so it must hold no quote or
// backslash.
std::string pretty(const fs::path& state, const char* phase) {
  return "{\n"
         "  \"layout\": {\n"
         "    \"install\": \"/opt/Quorvel Session\",\n"
         "    \"staging\": \"/var/tmp/qv-stage\",\n"
         "    \"backup\": \"/var/tmp/qv-backup\",\n"
         "    \"state\": \"" +
         state.string() +
         "\"\n"
         "  },\n"
         "  \"new_version\": \"0.5.0\",\n"
         "  \"old_version\": \"0.4.12\",\n"
         "  \"phase\": \"" +
         phase +
         "\",\n"
         "  \"exe_rel\": \"bin/QuorvelSession\"\n"
         "}";
}

TEST(PendingRecord, WritesPrettyFormThroughATemporaryFile) {
  TempDir dir;
  // Neither support nor nested exists yet, so write_pending has to create the missing parent
  // folders itself.
  const fs::path state = dir / "support/nested/update-pending.json";
  ASSERT_TRUE(write_pending(record_at(state, Phase::kStaged)));
  EXPECT_EQ(read_text(state), pretty(state, "Staged"));
  EXPECT_FALSE(fs::exists(dir / "support/nested/update-pending.tmp"));

  const auto back = read_pending(state);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->layout.state, state);
  EXPECT_EQ(back->layout.install, "/opt/Quorvel Session");
  EXPECT_EQ(back->new_version, "0.5.0");
  EXPECT_EQ(back->old_version, "0.4.12");
  EXPECT_EQ(back->phase, Phase::kStaged);
  EXPECT_EQ(back->exe_rel, "bin/QuorvelSession");
}

TEST(PendingRecord, EmptyStatePathIsNotWritten) {
  EXPECT_FALSE(write_pending(record_at("", Phase::kConfirmed)));
  // Swapping the extension of an empty path gives the bare name .tmp in the working folder, so
  // this makes sure nothing was dropped there.
  EXPECT_FALSE(fs::exists(".tmp"));
}

// The extension is replaced, not appended to, and a name without one just gains .tmp. The folder
// stays the same, which keeps the temporary file beside its target.
TEST(PendingRecord, TemporaryName) {
  EXPECT_EQ(temp_path_for("/a/update-pending.json"), "/a/update-pending.tmp");
  EXPECT_EQ(temp_path_for("/a/update-memory.json"), "/a/update-memory.tmp");
  EXPECT_EQ(temp_path_for("/a/record"), "/a/record.tmp");
}

TEST(PendingRecord, FailedWriteKeepsThePreviousRecord) {
  TempDir dir;
  const fs::path state = dir / "update-pending.json";
  ASSERT_TRUE(write_pending(record_at(state, Phase::kSwapped)));
  const std::string before = read_text(state);
  fs::create_directory(dir / "update-pending.tmp");  // the temporary file cannot be created
  EXPECT_FALSE(write_pending(record_at(state, Phase::kConfirmed)));
  EXPECT_EQ(read_text(state), before);
}

TEST(Confirm, SwappedBecomesConfirmedOnce) {
  TempDir dir;
  const fs::path state = dir / "update-pending.json";
  ASSERT_TRUE(write_pending(record_at(state, Phase::kSwapped)));
  EXPECT_TRUE(confirm(state));
  EXPECT_EQ(read_text(state), pretty(state, "Confirmed"));
  // The record now says Confirmed, so a second call finds nothing to change and returns false.
  EXPECT_FALSE(confirm(state));
  EXPECT_EQ(read_text(state), pretty(state, "Confirmed"));
}

// confirm acts on a complete record whose phase is exactly Swapped. Each row breaks that in one
// way, and the file must come out byte for byte as it went in: a record that cannot be used is
// neither repaired nor deleted.
TEST(Confirm, OtherPhasesAndBadRecordsAreLeftAlone) {
  TempDir dir;
  const fs::path state = dir / "update-pending.json";
  const std::string swapped = pretty(state, "Swapped");
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {
      {"staged", pretty(state, "Staged")},
      {"rolled_back", pretty(state, "RolledBack")},
      {"confirmed", pretty(state, "Confirmed")},
      {"lower_case_phase", pretty(state, "swapped")},
      {"no_exe_rel",
       [&] {
         // exe_rel is the last member, so the cut starts at the comma before it and leaves valid
         // JSON that lacks one key.
         std::string s = swapped;
         s.replace(s.find(",\n  \"exe_rel\""), std::string(",\n  \"exe_rel\": \"bin/QuorvelSession\"").size(), "");
         return s;
       }()},
      {"phase_twice",
       [&] {
         std::string s = swapped;
         // Position 1 is just after the opening brace. Both phase values are Swapped, so the
         // repeated key itself causes the refusal, not a conflict between values.
         s.insert(1, "\"phase\":\"Swapped\",");
         return s;
       }()},
      {"layout_not_object",
       "{\"layout\":[],\"new_version\":\"0.5.0\",\"old_version\":\"0.4.12\","
       "\"phase\":\"Swapped\",\"exe_rel\":\"x\"}"},
      {"not_json", "{\"layout\""},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_text(state, c.content);
    EXPECT_FALSE(confirm(state));
    EXPECT_EQ(read_text(state), c.content);
  }
  EXPECT_FALSE(confirm(dir / "missing.json"));
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
}

TEST(Confirm, WritesToTheRecordsOwnStatePath) {
  TempDir dir;
  const fs::path handed = dir / "copy.json";
  const fs::path own = dir / "own/update-pending.json";
  ASSERT_TRUE(write_pending(record_at(handed, Phase::kSwapped)));
  // The record at `handed` names `own` as its state path.
  std::string text = read_text(handed);
  text.replace(text.find(handed.string()), handed.string().size(), own.string());
  write_text(handed, text);

  EXPECT_TRUE(confirm(handed));
  // The result lands at the path named inside the record, in a folder that did not exist before,
  // while the file that was read keeps its Swapped text.
  EXPECT_EQ(read_text(own), pretty(own, "Confirmed"));
  EXPECT_EQ(read_text(handed), text);
}

TEST(Confirm, UnknownKeysIgnored) {
  TempDir dir;
  const fs::path state = dir / "update-pending.json";
  std::string text = pretty(state, "Swapped");
  text.insert(1, "\"note\":{\"a\":1},");
  write_text(state, text);
  EXPECT_TRUE(confirm(state));
  // The rewritten file holds the known keys alone, so note is dropped on confirm.
  EXPECT_EQ(read_text(state), pretty(state, "Confirmed"));
}

TEST(UpdateMemory, SavesCompactlyThroughATemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "a/b/update-memory.json";
  ASSERT_TRUE((Memory{"0.4.12", {}}).save(path));
  EXPECT_EQ(read_text(path), R"({"highest":"0.4.12","bad":[]})");
  EXPECT_FALSE(fs::exists(dir / "a/b/update-memory.tmp"));

  const Memory m{"1.0.0", {"0.9.0", "0.9.1"}};
  ASSERT_TRUE(m.save(path));
  EXPECT_EQ(read_text(path), R"({"highest":"1.0.0","bad":["0.9.0","0.9.1"]})");
  EXPECT_EQ(Memory::load(path), m);
}

// The memory is what stops a rollback to an older signed list; a failed save must never
// leave it emptied or cut short.
TEST(UpdateMemory, FailedSaveKeepsTheOldMemory) {
  TempDir dir;
  const fs::path path = dir / "update-memory.json";
  ASSERT_TRUE((Memory{"0.6.0", {}}).save(path));
  fs::create_directory(dir / "update-memory.tmp");
  EXPECT_FALSE((Memory{"0.7.0", {}}).save(path));
  EXPECT_EQ(Memory::load(path), (Memory{"0.6.0", {}}));
}

// Both keys must be present with the right types. One wrong part discards the whole file: a valid
// highest next to a bad list of numbers is not kept.
TEST(UpdateMemory, UnusableFilesLoadAsEmpty) {
  TempDir dir;
  const fs::path path = dir / "update-memory.json";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {
      {"no_bad", R"({"highest":"0.4.12"})"},
      {"no_highest", R"({"bad":[]})"},
      {"highest_number", R"({"highest":4,"bad":[]})"},
      {"bad_numbers", R"({"highest":"0.4.12","bad":[1]})"},
      {"bad_object", R"({"highest":"0.4.12","bad":{}})"},
      {"not_json", "{"},
      {"array", "[]"},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.content);
    EXPECT_EQ(Memory::load(path), Memory{});
  }
  // A caller cannot tell a missing file from a damaged one, since both give a default Memory.
  EXPECT_EQ(Memory::load(dir / "missing.json"), Memory{});
  EXPECT_EQ(Memory::load(dir.path()), Memory{});  // a folder, not a file

  // Key order, outer blanks and unknown keys do not matter, and an empty highest does not count as
  // missing.
  write_text(path, R"( {"bad":["x"],"extra":true,"highest":""} )");
  EXPECT_EQ(Memory::load(path), (Memory{"", {"x"}}));
}

}  // namespace
}  // namespace qv_update::install
