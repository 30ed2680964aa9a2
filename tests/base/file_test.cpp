// Small files, the atomic replace, the owning descriptor, the safe relative path rule and
// the White_Space helpers, on real files in a per-test folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "base/text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // Must stay above dir_: members are initialised in declaration order, and dir_ reads this one's
  // path.
  const qv_test::TempDir tmp_{"qv-base"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Files, ReplaceWritesWholeFilesAtomically) {
  const fs::path path = dir_ / "a" / "record.json";
  ASSERT_TRUE(qv_base::replace_file(path, "first"));  // folders created
  ASSERT_TRUE(qv_base::replace_file(path, "second"));
  // The limit of 100 is well above the content. The second write replaces the first and does not
  // append to it.
  EXPECT_EQ(qv_base::read_small_file(path, 100), "second");
  EXPECT_FALSE(fs::exists(dir_ / "a" / "record.tmp"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The temporary name swaps the extension for .tmp, or adds it when there is none, and stays in
  // the same folder, since a rename is atomic only within one file system.
  EXPECT_EQ(qv_base::temp_path_for("x/update-pending.json"), fs::path("x/update-pending.tmp"));
  EXPECT_EQ(qv_base::temp_path_for("x/memory"), fs::path("x/memory.tmp"));

  // A failure leaves the old file as it was: here the temporary name is a folder.
  fs::create_directories(dir_ / "a" / "record.tmp");
  EXPECT_FALSE(qv_base::replace_file(path, "third"));
  EXPECT_EQ(qv_base::read_small_file(path, 100), "second");
  // Joining an empty name leaves a path that ends in a slash, with no file name to replace.
  EXPECT_FALSE(qv_base::replace_file(dir_ / "", "x"));
}

TEST_F(Files, ReadSmallFileRefusesWhatIsNotOne) {
  const fs::path path = dir_ / "f";
  std::ofstream(path) << std::string(10, 'x');
  EXPECT_EQ(qv_base::read_small_file(path, 10), std::string(10, 'x'));
  // The limit is inclusive: 10 bytes pass at 10, and at 9 the read fails and does not return a
  // cut-off text.
  EXPECT_EQ(qv_base::read_small_file(path, 9).error(), std::errc::file_too_large);
  EXPECT_EQ(qv_base::read_small_file(dir_ / "none", 9).error(), std::errc::no_such_file_or_directory);
  // A FIFO under the name is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(qv_base::read_small_file(dir_ / "fifo", 9).error(), std::errc::invalid_argument);
}

TEST_F(Files, UniqueFdClosesOnce) {
  // The plain number is kept so that the kernel can be asked about it after both owners are gone.
  int raw = ::open((dir_ / "g").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(raw, 0);
  {
    qv_base::UniqueFd fd(raw);
    // The move empties fd, which leaves moved as the only owner that closes the descriptor.
    qv_base::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    ASSERT_TRUE(qv_base::write_all(moved.get(), std::string_view("abc")));
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(moved);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, and not closed twice
  EXPECT_EQ(qv_base::read_small_file(dir_ / "g", 9), "abc");
  EXPECT_EQ(qv_base::write_all(-1, std::string_view("x")).error(), std::errc::bad_file_descriptor);
}

TEST(SafeRelativePath, Cases) {
  struct Case {
    const char* path;
    bool ok;
  };
  // Every part between slashes must be a real name, so empty parts, "." and ".." are refused, as
  // are backslash, colon, space and non-ASCII bytes.
  const Case kCases[] = {
      {"model.onnx", true},   {"mt-en-ru/encoder.int8.onnx", true},
      {"a_b/c.d/e", true},    {"", false},
      {"/etc/passwd", false}, {"../x", false},
      {"a/../b", false},      {"./a", false},
      {"a//b", false},        {"a/", false},
      {"a\\b", false},        {"c:x", false},
      {"a b", false},         {"caf\xC3\xA9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qv_base::safe_relative_path(c.path), c.ok);
  }
  // 200 bytes is the longest path accepted; 201 is refused.
  EXPECT_TRUE(qv_base::safe_relative_path(std::string(200, 'a')));
  EXPECT_FALSE(qv_base::safe_relative_path(std::string(201, 'a')));
}

TEST(Text, WhiteSpaceAndCleanText) {
  EXPECT_TRUE(qv_base::is_white_space(U'\u3000'));
  EXPECT_TRUE(qv_base::is_white_space(U'\u0085'));
  EXPECT_FALSE(qv_base::is_white_space(U'\u200B'));  // zero width space is not White_Space
  // The ends are U+2003 and U+00A0, both multi-byte spaces; the plain space inside stays.
  EXPECT_EQ(qv_base::trim_white_space("\xE2\x80\x83 a b\xC2\xA0"), "a b");
  EXPECT_EQ(qv_base::trim_white_space(" \t"), "");
  // U+3000 separates words like a plain space. The invalid byte FF is no space, so it comes back
  // unchanged as a word.
  EXPECT_EQ(qv_base::split_white_space(" a\xE3\x80\x80"
                                       "bc \xFF "),
            (std::vector<std::string_view>{"a", "bc", "\xFF"}));
  // Controls are removed before the limit of 3 is applied. Cutting first would keep "a" and two
  // controls, and leave just "a".
  EXPECT_EQ(qv_base::clean_text("a\x01\xC2\x85"
                                "bcd",
                                3),
            "abc");
  EXPECT_EQ(qv_base::clean_text("\xFFx", 5), "\xEF\xBF\xBDx");
}

}  // namespace
