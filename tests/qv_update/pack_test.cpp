/*
 * Checks a pack in two stages: check() accepts or refuses a signed manifest, and verify_dir()
 * compares a folder on disk with the files a manifest lists. The manifest tests sign with a fresh
 * key and pass the pack version already held and the running app version, since both can lead to a
 * refusal. The folder tests build a small pack in a temporary directory, spoil it and expect the
 * path of the affected file in the error. The path rule safe_path() and the digest function
 * sha256_file() are also tested on their own.
 */
#include "qv_update/pack.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "qv_update/signer.hpp"
#include "temp_dir.hpp"

namespace qv_update::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qv_test::TempDir;
using qv_test::write_text;
using testing::SignOptions;
using testing::TestKey;
using version::Version;
using Kind = PackError::Kind;

const Version kRunning{0, 4, 12};

// Hashes in one call, to serve as a reference for sha256_file, which reads in chunks.
std::string sha256_hex(std::string_view s) {
  std::array<uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return qv_base::hex(d);
}

// The digest and size are taken as given and need not fit a real file, so tests can pass bad ones.
ordered_json entry(std::string path, std::string sha, uint64_t size) {
  return {{"path", std::move(path)}, {"sha256", std::move(sha)}, {"size", size}, {"licence", "MIT"}};
}

// Version 7 is one above the 6 that the fixture passes as already held, and min_app 0.4.0 is below
// kRunning, so the manifest is accepted until a test changes it. The digests are made up, which
// does no harm because check() is given no files to compare.
ordered_json base_manifest() {
  return {
      {"pack", "translate-en-ru"},
      {"version", 7},
      {"min_app", "0.4.0"},
      {"files",
       {entry("models/encoder.onnx", std::string(64, 'a'), 10), entry("tokenizer.spm", std::string(64, 'b'), 20)}},
      {"licences_text", "MIT: ..."}};
}

class PackCheck : public ::testing::Test {
 protected:
  // Signs the exact text it gets, so refusals in the content tests do not come from the signature.
  // have is the pack version already held, and the manifest's version must be above it.
  std::expected<PackManifest, PackError> check_text(const std::string& m, uint32_t have = 6,
                                                    const Version& running = kRunning) {
    return check(qv_base::as_bytes(m), testing::sign(key_, m, pack_ns()), trusted_, have, running);
  }
  std::expected<PackManifest, PackError> check_json(const ordered_json& m, uint32_t have = 6,
                                                    const Version& running = kRunning) {
    return check_text(m.dump(), have, running);
  }
  // A signature made with the default options is refused with Namespace, so tests have to ask for
  // the pack namespace by name.
  static SignOptions pack_ns() {
    SignOptions o;
    o.namespace_name = "quorvel-pack";
    return o;
  }
  // Leaves have and offered at their defaults. Whole PackError values are compared, so rollback
  // rows fill in both numbers themselves.
  static PackError err(Kind kind, std::string text = {}) { return {.kind = kind, .text = text}; }

  TestKey key_ = TestKey::make(true, "ssh:quorvel-pack");
  // Needs key_ to be initialised first, so the order of these two members matters.
  std::optional<sshsig::PublicKey> trusted_ = *sshsig::PublicKey::from_blob(key_.blob());
};

TEST_F(PackCheck, AcceptsAValidManifest) {
  const auto got = check_json(base_manifest());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->pack, "translate-en-ru");
  EXPECT_EQ(got->version, 7u);
  EXPECT_EQ(got->min_app, "0.4.0");
  ASSERT_EQ(got->files.size(), 2u);
  EXPECT_EQ(got->files[0].path, "models/encoder.onnx");
  EXPECT_EQ(got->files[1].size, 20u);
  EXPECT_EQ(got->files[1].licence, "MIT");
  EXPECT_EQ(got->licences_text, "MIT: ...");

  // licences_text may be missing and then reads as empty, unlike the licence of a file entry,
  // which is required.
  auto no_licences = base_manifest();
  no_licences.erase("licences_text");
  const auto plain = check_json(no_licences);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->licences_text.empty());
}

TEST_F(PackCheck, NoKeyRefusesEverything) {
  for (const std::string& m : {base_manifest().dump(), std::string("][")}) {
    // The manifest is garbage in one round and the signature is empty in both, yet the missing key
    // is what gets reported, so that check comes first.
    const auto got = check(qv_base::as_bytes(m), "", std::nullopt, 0, kRunning);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), err(Kind::kNotConfigured));
  }
}

TEST_F(PackCheck, SignatureRefusals) {
  const std::string m = base_manifest().dump();
  const TestKey stranger = TestKey::make(true, "ssh:quorvel-pack");
  const auto with = [&](const std::string& sig) {
    return check(qv_base::as_bytes(m), sig, trusted_, 6, kRunning);
  };
  EXPECT_EQ(with(testing::sign(stranger, m, pack_ns())).error(), err(Kind::kSignature, "WrongKey"));
  EXPECT_EQ(with(testing::sign(key_, m)).error(), err(Kind::kSignature, "Namespace"));
  EXPECT_EQ(with("").error(), err(Kind::kSignature, "Armor"));
  SignOptions md5 = pack_ns();
  md5.hash_algorithm = "md5";
  // The hash algorithm is named inside the signature, and md5 is refused as a format error.
  EXPECT_EQ(with(testing::sign(key_, m, md5)).error(), err(Kind::kSignature, "Format(\"hash algorithm\")"));

  // Any single changed byte of the manifest or the signature is refused.
  const std::string sig = testing::sign(key_, m, pack_ns());
  for (size_t i = 0; i < m.size(); ++i) {
    std::string bad = m;
    // Flipping the lowest bit can leave valid JSON, for example version 7 becomes 6, so the
    // signature is what has to catch it.
    bad[i] = char(bad[i] ^ 0x01);
    const auto got = check(qv_base::as_bytes(bad), sig, trusted_, 6, kRunning);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().kind, Kind::kSignature) << i;
  }
  const testing::Bytes blob = testing::sign_blob(key_, m, pack_ns());
  for (size_t i = 0; i < blob.size(); ++i) {
    testing::Bytes bad = blob;
    // Lengths inside an SSH signature are big-endian 32-bit numbers, so flipping the top bit of
    // the first byte adds 2^31 to a small length. The reader must answer such a length with a
    // signature error.
    bad[i] ^= 0x80;
    const auto got = check(qv_base::as_bytes(m), testing::armor(bad), trusted_, 6, kRunning);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().kind, Kind::kSignature) << i;
  }
}

TEST_F(PackCheck, Refusals) {
  const auto with = [](auto tweak) {
    ordered_json j = base_manifest();
    tweak(j);
    return j;
  };
  struct Case {
    const char* name;
    ordered_json manifest;
    uint32_t have;
    Version running;
    PackError want;
  };
  // The table also fixes the order of checks: with have at 7, a junk min_app goes unreported
  // because rollback comes first. An equal version is a rollback too. In min_app_text_kept the
  // comparison ignores outer blanks, but the error repeats the text unchanged, newline included.
  const Case kCases[] = {
      {"name_41", with([](auto& j) { j["pack"] = std::string(41, 'a'); }), 6, kRunning,
       err(Kind::kFormat, "pack name")},
      {"name_upper", with([](auto& j) { j["pack"] = "Translate"; }), 6, kRunning, err(Kind::kFormat, "pack name")},
      {"name_underscore", with([](auto& j) { j["pack"] = "en_ru"; }), 6, kRunning,
       err(Kind::kFormat, "pack name")},
      {"name_empty", with([](auto& j) { j["pack"] = ""; }), 6, kRunning, err(Kind::kFormat, "pack name")},
      {"same_version", base_manifest(), 7, kRunning, PackError{.kind = Kind::kRollback, .have = 7, .offered = 7}},
      {"older_version", base_manifest(), 9, kRunning, PackError{.kind = Kind::kRollback, .have = 9, .offered = 7}},
      {"rollback_before_min_app", with([](auto& j) { j["min_app"] = "junk"; }), 7, kRunning,
       PackError{.kind = Kind::kRollback, .have = 7, .offered = 7}},
      {"min_app_not_version", with([](auto& j) { j["min_app"] = "0.5"; }), 6, kRunning,
       err(Kind::kFormat, "min_app")},
      {"needs_newer_app", with([](auto& j) { j["min_app"] = "0.5.0"; }), 6, kRunning,
       err(Kind::kNeedsNewerApp, "0.5.0")},
      {"min_app_text_kept", with([](auto& j) { j["min_app"] = " 0.5.0\n"; }), 6, kRunning,
       err(Kind::kNeedsNewerApp, " 0.5.0\n")},
      {"unsafe_path", with([](auto& j) { j["files"][1]["path"] = "../x.onnx"; }), 6, kRunning,
       err(Kind::kBadFile, "../x.onnx")},
      {"duplicate_path",
       with([](auto& j) { j["files"].push_back(entry("tokenizer.spm", std::string(64, 'c'), 1)); }), 6, kRunning,
       err(Kind::kBadFile, "tokenizer.spm")},
      {"upper_case_digest", with([](auto& j) { j["files"][0]["sha256"] = std::string(64, 'A'); }), 6, kRunning,
       err(Kind::kBadFile, "models/encoder.onnx")},
      {"short_digest", with([](auto& j) { j["files"][0]["sha256"] = std::string(63, 'a'); }), 6, kRunning,
       err(Kind::kBadFile, "models/encoder.onnx")},
      {"size_zero", with([](auto& j) { j["files"][1]["size"] = 0; }), 6, kRunning,
       err(Kind::kBadFile, "tokenizer.spm")},
      {"files_checked_in_order", with([](auto& j) {
         // Both entries are bad, and the first in the list is the one named.
         j["files"][0]["size"] = 0;
         j["files"][1]["path"] = "/abs.onnx";
       }),
       6, kRunning, err(Kind::kBadFile, "models/encoder.onnx")},
      {"over_2g", with([](auto& j) {
         // The sum is 1,000,000,000 + 1,147,483,649 = 2,147,483,649, one byte over 2^31. The total
         // is at fault and not one entry, so the error is kFormat and not kBadFile.
         j["files"] = {entry("a.onnx", std::string(64, 'a'), 1'000'000'000),
                       entry("b.onnx", std::string(64, 'a'), 1'147'483'649)};
       }),
       6, kRunning, err(Kind::kFormat, "size")},
      {"sum_saturates", with([](auto& j) {
         // These two sizes do not fit into 64 bits when added, and the manifest must still be
         // refused for its size.
         j["files"] = {entry("a.onnx", std::string(64, 'a'), UINT64_MAX),
                       entry("b.onnx", std::string(64, 'a'), UINT64_MAX)};
       }),
       6, kRunning, err(Kind::kFormat, "size")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_json(c.manifest, c.have, c.running);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().text;
  }
}

TEST_F(PackCheck, Boundaries) {
  // 1,000,000,000 + 1,147,483,648 is exactly 2^31, the largest total allowed.
  auto at_2g = base_manifest();
  at_2g["files"] = {entry("a.onnx", std::string(64, 'a'), 1'000'000'000),
                    entry("b.onnx", std::string(64, 'a'), 1'147'483'648)};
  EXPECT_TRUE(check_json(at_2g));
  EXPECT_TRUE(check_json(base_manifest(), 6, Version{0, 4, 0}));  // running == min_app
  auto name_40 = base_manifest();
  // 38 letters plus -9 make 40 characters, the longest name allowed, and show that a hyphen and a
  // digit may appear.
  name_40["pack"] = std::string(38, 'a') + "-9";
  EXPECT_TRUE(check_json(name_40));
  auto top = base_manifest();
  // The highest version a uint32_t can hold still works, as long as the one held is lower.
  top["version"] = UINT32_MAX;
  EXPECT_TRUE(check_json(top, UINT32_MAX - 1));
}

// Text that cannot be read as a manifest gives kFormat with some explanation, whose wording is
// left open. A repeated pack key and a second object after the first are refused just like broken
// JSON.
TEST_F(PackCheck, UnreadableJson) {
  const std::string good = base_manifest().dump();
  for (const std::string& m : {
           std::string("{"),
           good + "{}",
           std::string("{\"pack\":\"a\",\"pack\":\"b\",") + good.substr(1),
           [] {
             auto j = base_manifest();
             // The sum is made in 64 bits and gives 4,294,967,296, which would turn into 0 if cut
             // down to 32 bits, so the reader has to check the range.
             j["version"] = uint64_t(UINT32_MAX) + 1;
             return j.dump();
           }(),
           [] {
             auto j = base_manifest();
             j["version"] = -1;
             return j.dump();
           }(),
           [] {
             auto j = base_manifest();
             j["files"][0].erase("licence");
             return j.dump();
           }(),
           [] {
             auto j = base_manifest();
             // An empty object must not pass for an empty list.
             j["files"] = ordered_json::object();
             return j.dump();
           }(),
       }) {
    SCOPED_TRACE(m);
    const auto got = check_text(m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kFormat) << got.error().text;
    EXPECT_FALSE(got.error().text.empty());
  }
}

// A path must be relative, use forward slashes, have no empty, . or .. part, and end in an
// accepted lower-case extension such as .onnx or .spm. The length limit is 200 bytes: 195 + 5 for
// .onnx passes, 196 + 5 does not. The row with a zero byte gives its length, 9, because the string
// would otherwise end after nul.
TEST(SafePath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case kCases[] = {
      {"models/encoder.onnx", true},
      {"tokenizer.spm", true},
      {"vocab/en-ru_v2.txt", true},
      {"pack-info.json", true},
      {"a/b/c/d.JSON", false},
      {"/abs.onnx", false},
      {"../x.onnx", false},
      {"a/../x.onnx", false},
      {"a//b.onnx", false},
      {"a/./b.onnx", false},
      {"./b.onnx", false},
      {"a\\b.onnx", false},
      {"c:x.onnx", false},
      {"model", false},
      {"model.bin", false},
      {"my model.onnx", false},
      {"tab\t.onnx", false},
      {"nl\n.onnx", false},
      {std::string("nul\0.onnx", 9), false},
      {"caf\xC3\xA9.onnx", false},
      {"dir/", false},
      {"", false},
      {".onnx", true},
      {std::string(195, 'a') + ".onnx", true},
      {std::string(196, 'a') + ".onnx", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safe_path(c.path), c.ok);
  }
}

TEST(Sha256File, StreamsLargeFiles) {
  TempDir dir;
  write_text(dir / "abc", "abc");
  const auto abc = sha256_file(dir / "abc");
  ASSERT_TRUE(abc);
  // The well-known SHA-256 test value for abc, so this check does not rest on sha256_hex.
  EXPECT_EQ(abc->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->second, 3u);

  // Crosses two 1 MiB chunk boundaries.
  std::string big(2 * kHashChunkBytes + 12345, '\0');
  // i * 31 alone repeats every 256 bytes, which would make the chunks equal and hide a mix-up. At
  // 1 MiB the i >> 13 term adds 128, so the first two chunks differ and reading one of them twice
  // changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + (i >> 13));
  write_text(dir / "big", big);
  const auto got = sha256_file(dir / "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, sha256_hex(big));
  EXPECT_EQ(got->second, big.size());

  write_text(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "empty")->first, sha256_hex(""));

  const auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  // The system error is passed on, so a caller can tell a missing file from other failures.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(sha256_file(dir.path()));  // a folder
}

class VerifyDir : public ::testing::Test {
 protected:
  // googletest runs this before each test, and Refusals calls it again for each row, so it has to
  // build the pack from an empty folder. unlisted.bin has no manifest entry and must not affect
  // the result.
  void SetUp() override {
    fs::create_directories(root() / "models");
    add("models/encoder.onnx", "encoder weights");
    add("tokenizer.spm", "pieces");
    write_text(root() / "unlisted.bin", "ignored");
  }
  // Writes the file and lists it with its true size and digest, so disk and manifest agree until a
  // test spoils one of them. The order of calls is the order of the list, which matters when
  // several files are missing.
  void add(const std::string& path, const std::string& content) {
    write_text(root() / path, content);
    manifest_.files.push_back(PackFile{path, sha256_hex(content), content.size(), "MIT"});
  }
  // Sits one level below the temporary folder, so tests can put files outside the pack without
  // leaving dir_.
  fs::path root() const { return dir_ / "pack"; }
  // Turns success into an empty optional, so a test can compare the outcome with one expected
  // error.
  std::optional<PackError> verify() {
    const auto r = verify_dir(root(), manifest_);
    if (r) return std::nullopt;
    return r.error();
  }
  static PackError bad(const std::string& path) { return {.kind = Kind::kBadFile, .text = path}; }

  TempDir dir_;
  PackManifest manifest_{.pack = "translate-en-ru", .version = 1, .min_app = "0.4.0"};
};

TEST_F(VerifyDir, AcceptsMatchingFiles) { EXPECT_EQ(verify(), std::nullopt); }

TEST_F(VerifyDir, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string path;
  };
  // The changed row keeps the length at six bytes, so the digest has to catch it, while longer
  // adds a seventh byte.
  const Case kCases[] = {
      {"changed", [&] { write_text(root() / "tokenizer.spm", "pieceS"); }, "tokenizer.spm"},
      {"longer", [&] { write_text(root() / "tokenizer.spm", "pieces!"); }, "tokenizer.spm"},
      {"missing", [&] { fs::remove(root() / "models/encoder.onnx"); }, "models/encoder.onnx"},
      {"folder",
       [&] {
         fs::remove(root() / "tokenizer.spm");
         fs::create_directory(root() / "tokenizer.spm");
       },
       "tokenizer.spm"},
      {"fifo",
       [&] {
         fs::remove(root() / "tokenizer.spm");
         // Opening a FIFO to read normally blocks until a writer appears, so a check that simply
         // opened the file would hang here. A failed ASSERT_EQ leaves this lambda, not the whole
         // test.
         ASSERT_EQ(::mkfifo((root() / "tokenizer.spm").c_str(), 0600), 0);
       },
       "tokenizer.spm"},
      {"link_out_of_pack",
       [&] {
         // Has the same content as the listed file, so size and digest would match; the refusal
         // rests on where the link leads.
         write_text(dir_ / "outside.spm", "pieces");
         fs::remove(root() / "tokenizer.spm");
         fs::create_symlink(dir_ / "outside.spm", root() / "tokenizer.spm");
       },
       "tokenizer.spm"},
      {"relative_link_out_of_pack",
       [&] {
         write_text(dir_ / "outside.spm", "pieces");
         fs::remove(root() / "tokenizer.spm");
         // A relative target is resolved from the folder that holds the link, so this reaches
         // dir_/outside.spm.
         fs::create_symlink("../outside.spm", root() / "tokenizer.spm");
       },
       "tokenizer.spm"},
      {"folder_link_out_of_pack",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         // Moving the file out also empties models, which fs::remove needs, as it does not delete
         // a folder with content. The link then replaces the parent folder, and the last part of
         // the path is still a regular file.
         fs::rename(root() / "models/encoder.onnx", dir_ / "elsewhere/encoder.onnx");
         fs::remove(root() / "models");
         fs::create_directory_symlink(dir_ / "elsewhere", root() / "models");
       },
       "models/encoder.onnx"},
      {"dangling_link",
       [&] {
         fs::remove(root() / "tokenizer.spm");
         // The target would lie inside the pack but does not exist.
         fs::create_symlink(root() / "nothing.spm", root() / "tokenizer.spm");
       },
       "tokenizer.spm"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rows leave links, pipes and gaps behind, so the whole folder is rebuilt. The file list is
    // cleared because SetUp appends to it and would otherwise list the files again.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    manifest_.files.clear();
    SetUp();
    c.spoil();
    EXPECT_EQ(verify(), bad(c.path));
  }
}

TEST_F(VerifyDir, EmptyFileListedWithSizeOne) {
  write_text(root() / "empty.txt", "");
  // The digest is right and the size is wrong, so the size has to be compared as well. check()
  // refuses size 0, so a manifest that lists an empty file with its real size does not get
  // through.
  manifest_.files.push_back(PackFile{"empty.txt", sha256_hex(""), 1, "MIT"});
  EXPECT_EQ(verify(), bad("empty.txt"));
}

TEST_F(VerifyDir, LinkInsideThePackIsFine) {
  fs::create_directories(root() / "shared");
  fs::rename(root() / "tokenizer.spm", root() / "shared/tokenizer.spm");
  // The link stays within root() and its content matches, so links as such are allowed.
  fs::create_symlink("shared/tokenizer.spm", root() / "tokenizer.spm");
  EXPECT_EQ(verify(), std::nullopt);
}

TEST_F(VerifyDir, MissingFolder) {
  const auto r = verify_dir(dir_ / "nope", manifest_);
  ASSERT_FALSE(r);
  // SetUp adds this file first, so it is the first one found missing.
  EXPECT_EQ(r.error(), bad("models/encoder.onnx"));
  // A manifest without files has nothing to check.
  EXPECT_TRUE(verify_dir(dir_ / "nope", PackManifest{}));
}

// A build without a pack key passes with nothing compared.
TEST(PackKey, BuiltInKeyIsASecurityKeyWhenSet) {
  if (const auto key = pack_key()) {
    EXPECT_EQ(key->key_type, sshsig::kKeyTypeSkEd25519);
  }
}

}  // namespace
}  // namespace qv_update::pack
