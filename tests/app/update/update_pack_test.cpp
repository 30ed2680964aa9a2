/*
 * Drives the language pack code through download, check, swap and removal, using the fixture's
 * service and folder. A test first publishes a signed pack, then downloads it, and afterwards
 * looks at the pack folder, the staging folder and the floor file, which remembers the highest
 * version installed. Because the floor outlives both failed downloads and removal, many checks
 * read it together with the files. The command test also runs a download in the background, so
 * events are collected under a mutex and awaited through a condition variable.
 */
#include "app/update/update_pack.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/seams.hpp"
#include "app/update_fixture.hpp"

namespace qv_app::testing {
namespace {

using nlohmann::json;

class LanguagePack : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    penv_.api = api_;
    penv_.key = env_.key;
    penv_.support_dir = dir();
    // In the command test a download started in the background calls this while the test waits on
    // cv_, so the list changes under mutex_ and each event wakes the waiter to look again.
    penv_.emit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::string(payload));
      cv_.notify_all();
    };
    penv_.restart_translation = [this] { ++restarts_; };
  }
  // Publishes a pack of the given files (path -> content) as `version`.
  void publish_pack(uint32_t version, const std::map<std::string, std::string>& files,
                    const std::string& id = "translate-en-ru") {
    ordered_json list = ordered_json::array();
    for (const auto& [path, content] : files) {
      list.push_back(
          {{"path", path}, {"sha256", sha256_of(content)}, {"size", content.size()}, {"licence", "MIT"}});
      // The address keeps the fixed pack name even when id says otherwise. A pack with a foreign
      // id is therefore still found by the download, and must be refused for what its list says.
      serve("/session/packs/translate-en-ru/" + std::to_string(version) + "/" + path, content);
    }
    // Dumped once, so the bytes that are served are exactly the bytes that are signed. Dumping
    // again after a change would need a new signature.
    const std::string m =
        ordered_json{{"pack", id}, {"version", version}, {"min_app", "0.4.0"}, {"files", list}}.dump();
    serve("/session/packs/translate-en-ru/pack.json", m);
    serve("/session/packs/translate-en-ru/pack.json.sig", sign(m, "quorvel-pack"));
  }
  // Runs a whole download before returning, with a cancel flag that stays false. Tests can
  // therefore look at the folders right after the call without waiting.
  std::expected<qv_update::pack::PackManifest, std::string> download() {
    std::atomic<bool> cancel{false};
    return update::langpack::download_pack(penv_, cancel, progress_, nullptr);
  }
  fs::path pack_folder() const { return fs::path(dir()) / "packs" / "translate-en-ru"; }
  fs::path staging() const { return fs::path(dir()) / "packs" / "translate-en-ru.part"; }

  // Both files differ between the two sets, so reading either one tells which version is in place.
  // This set is 11 + 5 = 16 bytes, the total that the progress and size checks expect.
  const std::map<std::string, std::string> v1_ = {{"models/encoder.onnx", "encoder one"}, {"vocab.txt", "a b c"}};
  const std::map<std::string, std::string> v2_ = {{"models/encoder.onnx", "encoder two"},
                                                  {"vocab.txt", "a b c d"}};
  update::langpack::PackEnv penv_;
  std::shared_ptr<std::atomic<uint64_t>> progress_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  int restarts_ = 0;
};

TEST_F(LanguagePack, InstallsChecksAndRefusesTheSameVersionAgain) {
  publish_pack(1, v1_);
  EXPECT_FALSE(update::langpack::pack_present(penv_));
  auto got = download();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->version, 1u);
  EXPECT_EQ(slurp((pack_folder() / "models/encoder.onnx").string()), "encoder one");
  EXPECT_TRUE(fs::exists(pack_folder() / "pack.json.sig"));
  EXPECT_TRUE(update::langpack::pack_present(penv_));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(slurp(dir() + "/packs/floors.json"), R"({"translate-en-ru":1})");
  EXPECT_EQ(update::langpack::read_floor(penv_), 1u);
  // Progress counts the bytes of the pack's files alone: 11 for the encoder and 5 for the
  // vocabulary. The list and its signature add nothing.
  EXPECT_EQ(progress_->load(), 16u);

  const auto installed = update::langpack::verify_installed(penv_);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, 1u);
  EXPECT_EQ(installed->bytes, 16u);
  EXPECT_EQ(installed->files.size(), 2u);

  EXPECT_EQ(download().error(), "This language pack is already installed.");
  fs::remove_all(pack_folder());
  // Version 1 is offered against a floor of 1 and is refused even with the folder gone, so the
  // refusal follows the remembered floor and not what is on disk.
  EXPECT_EQ(download().error(), "This language pack is already installed.");  // the floor stays
  EXPECT_FALSE(update::langpack::verify_installed(penv_));

  // A tampered installed file fails the check.
  publish_pack(2, v2_);
  ASSERT_TRUE(download());
  // Still 7 bytes, like the "a b c d" it replaces, so the size matches and only the content can
  // give the change away.
  spit((pack_folder() / "vocab.txt").string(), "a b c e");
  EXPECT_FALSE(update::langpack::verify_installed(penv_));
}

TEST_F(LanguagePack, ShortOrForeignPacksInstallNothing) {
  publish_pack(1, v1_);
  ASSERT_TRUE(download());

  // One byte short of the manifest's size.
  publish_pack(2, v2_);
  // Replaces the served file after the list was signed: the list still promises 7 bytes, but 6
  // arrive. The signature stays good, so the file's own check has to stop the install.
  serve("/session/packs/translate-en-ru/2/vocab.txt", "a b c ");
  EXPECT_EQ(download().error(), "A pack file failed its check (vocab.txt). Nothing was installed.");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(slurp((pack_folder() / "vocab.txt").string()), "a b c");
  // A failed download must not raise the floor, or a repaired version 2 would be refused as
  // already installed.
  EXPECT_EQ(update::langpack::read_floor(penv_), 1u);

  // Validly signed, but another pack.
  publish_pack(3, v2_, "translate-en-de");
  // Version 3 is above the floor of 1 and the signature fits, which leaves the pack's name as the
  // reason for the refusal.
  EXPECT_EQ(download().error(), R"(The language pack failed its safety check (Format("pack")).)");

  // Signed with another key.
  const std::string m = R"({"pack":"translate-en-ru","version":4,"min_app":"0.4.0","files":[]})";
  serve("/session/packs/translate-en-ru/pack.json", m);
  qv_update::testing::SignOptions o;
  o.namespace_name = "quorvel-pack";
  serve("/session/packs/translate-en-ru/pack.json.sig", qv_update::testing::sign(TestKey::make(true), m, o));
  EXPECT_TRUE(download().error().starts_with("The language pack failed its safety check (Signature("));

  // These bytes are not valid UTF-8, so they get an error of their own, apart from a readable
  // signature that does not match.
  serve("/session/packs/translate-en-ru/pack.json.sig", "\xff\xfe");
  EXPECT_EQ(download().error(), "Bad pack signature.");
  service_.set("GET", "/session/packs/translate-en-ru/pack.json", testkit::Reply{.status = 500, .body = "{}"});
  EXPECT_TRUE(download().error().starts_with("Could not load the pack list: "));
  EXPECT_EQ(slurp((pack_folder() / "vocab.txt").string()), "a b c");
}

TEST_F(LanguagePack, AFailedSwapPutsTheOldPackBack) {
  publish_pack(1, v1_);
  ASSERT_TRUE(download());
  publish_pack(2, v2_);
  // Fails just the move of the staging folder into place. Other renames reach the real call, so
  // the old pack can still be moved back.
  penv_.rename = [this](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (from == staging()) ec = std::make_error_code(std::errc::no_space_on_device);
    else fs::rename(from, to, ec);
  };
  const auto got = download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(slurp((pack_folder() / "models/encoder.onnx").string()), "encoder one");
  // The restart is asked for once even though the swap failed, and the old pack is in place again.
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(update::langpack::read_floor(penv_), 1u);
  ASSERT_TRUE(update::langpack::verify_installed(penv_));

  penv_.rename = {};
  // Version 2 is accepted because the failed swap left the floor at 1.
  ASSERT_TRUE(download());  // the next download starts afresh
  EXPECT_EQ(slurp((pack_folder() / "models/encoder.onnx").string()), "encoder two");
}

TEST_F(LanguagePack, CommandsStartOneDownloadAndReportIt) {
  auto packs = std::make_shared<update::langpack::Packs>();
  packs->env = penv_;
  packs->tr = std::make_shared<translate::TrState>();
  publish_pack(1, v1_);

  // Cancelled from the start: the first chunk ends it.
  {
    // A cancel flag in the slot is what marks a download as running. Putting one there by hand
    // makes the start call below succeed without starting anything.
    std::lock_guard lock(packs->slot.mutex);
    packs->slot.cancel = std::make_shared<std::atomic<bool>>(true);
  }
  ASSERT_TRUE(update::langpack::start_pack_download(packs));  // one runs: nothing new starts
  EXPECT_TRUE(update::langpack::downloading(*packs));
  // Called directly on the test's own thread, so the single event can be read afterwards without
  // the lock. It also empties the slot, which lets the next start go ahead.
  update::langpack::download_thread(packs, packs->slot.cancel);
  EXPECT_FALSE(update::langpack::downloading(*packs));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(json::parse(events_.back().second)["error"].get<std::string>().starts_with("Download stopped: "))
      << events_.back().second;
  EXPECT_TRUE(fs::exists(staging()));  // left for the next download to remove

  ASSERT_TRUE(update::langpack::start_pack_download(packs));
  {
    std::unique_lock lock(mutex_);
    // The error event from the cancelled run is already in the list, hence at least two events.
    // The last one must carry "done", since other events may come before it.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [this] {
      return events_.size() >= 2 && json::parse(events_.back().second).contains("done");
    }));
  }
  // The "done" event can arrive before the slot is emptied, so this polls for at most 6000 × 10
  // ms, which is 60 seconds.
  for (int i = 0; i < 6000 && update::langpack::downloading(*packs); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(staging()));
  {
    std::lock_guard lock(packs->tr->pack_mutex);
    ASSERT_TRUE(packs->tr->pack);
    EXPECT_EQ(packs->tr->pack->version, 1u);
    EXPECT_TRUE(packs->tr->pack_checked);
  }

  const json state = json::parse(update::langpack::remove_pack(*packs));
  EXPECT_TRUE(state.is_object());
  EXPECT_FALSE(fs::exists(pack_folder()));
  // Removal deletes the folder and drops the loaded pack but keeps the floor, so an older version
  // cannot slip in later.
  EXPECT_EQ(update::langpack::read_floor(penv_), 1u);
  std::lock_guard lock(packs->tr->pack_mutex);
  EXPECT_FALSE(packs->tr->pack);

  packs->env.key.reset();
  EXPECT_EQ(update::langpack::start_pack_download(packs).error(), update::langpack::kNotSetUp);
}

TEST_F(LanguagePack, ErrorTextsAndFloorFile) {
  using K = qv_update::pack::PackError::Kind;
  EXPECT_EQ(update::langpack::pack_error_text({K::kNeedsNewerApp, "0.5.0", 0, 0}),
            "This language pack needs Quorvel Session 0.5.0 or newer.");
  // Quotes, backslashes and line breaks in the detail are escaped, so the message stays on one
  // line.
  EXPECT_EQ(update::langpack::pack_error_text({K::kBadFile, "a\"b\\c\n", 0, 0}),
            R"(The language pack failed its safety check (BadFile("a\"b\\c\n")).)");
  EXPECT_EQ(update::langpack::pack_error_text({K::kNotConfigured, "", 0, 0}),
            "The language pack failed its safety check (NotConfigured).");

  for (const std::string bad :
       {"", "{", R"({"translate-en-ru":-1})", R"({"translate-en-ru":"3"})", R"({"x":3})"}) {
    // An empty file, broken JSON, a negative number, a number held as text and a file without this
    // pack's name each read as floor 0 instead of failing.
    spit(dir() + "/packs/floors.json", bad);
    EXPECT_EQ(update::langpack::read_floor(penv_), 0u) << bad;
  }
  EXPECT_TRUE(update::langpack::write_floor(penv_, 5));
  EXPECT_EQ(update::langpack::read_floor(penv_), 5u);
  // Only the owner may read or write the floor file.
  EXPECT_EQ(mode_of(dir() + "/packs/floors.json"), 0600u);
}

}  // namespace
}  // namespace qv_app::testing
