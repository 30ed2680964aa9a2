// The newcomer's path in the real program's windows: what `scripts/run` and
// `scripts/run --second` start, each instance driven through its pages by WebKitGTK's own
// WebDriver, on a private X server and a private sound server. The two sign in, one
// creates a session and the other joins it from the lobby, as a person would click; the
// other takes the host role, both chat under their names and the owner records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "newcomer/two_windows.hpp"
#include "qv_platform/xvfb.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::Member;
using qv_test::TwoWindows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// What ffprobe says of a file's streams ("" when it cannot read it).
std::string probe(const fs::path& file) {
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" +
                          file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// The recordings under `dir` that have something in them.
std::vector<fs::path> recordings(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->file_size() > 0) out.push_back(it->path());
  return out;
}

class NewcomerWindows : public ::testing::Test {
 protected:
  qv_test::TempDir tmp_;
  TwoWindows stand_{tmp_.path()};
};

TEST_F(NewcomerWindows, TwoInstancesSignInCreateAndJoinThroughTheirPages) {
  ASSERT_TRUE(qv_test::start_xvfb()) << "Xvfb cannot run";
  // A desktop as people have it: a window manager frames and stacks the two windows.
  qv_test::WindowManager wm;
  ASSERT_TRUE(wm.ok()) << "openbox cannot run";
  ASSERT_TRUE(stand_.start_pulse()) << stand_.log_of("pulse.log");
  ASSERT_TRUE(stand_.start_stack()) << stand_.log_of("stack.log");

  Member& ada = stand_.start_member("Ada Local", 1, "mic_a", "out_a");
  ASSERT_TRUE(stand_.start_program(ada)) << ada.wd->error() << stand_.log_of("driver-1.log");
  Member& bea = stand_.start_member("Bea Local", 2, "mic_b", "out_b");
  ASSERT_TRUE(stand_.start_program(bea)) << bea.wd->error() << stand_.log_of("driver-2.log");

  // Signing in: the local service approves each pairing at once; one at a time, so the
  // first pairing is Ada's.
  for (Member* m : {&ada, &bea}) {
    const std::string failed = TwoWindows::sign_in(*m);
    ASSERT_EQ(failed, "");
  }
  // Ada creates a session and joins it; Bea finds it in her lobby and joins; each sees
  // the other by name.
  const std::string failed = TwoWindows::meet(ada, bea, "Newcomer jam");
  ASSERT_EQ(failed, "");

  // Nothing shared, nobody talking: once the microphone meters rest, a page asks for a
  // display frame only to draw a new state (a few a second, some more while a dialog or a
  // toast settles), not for every one of the display's 60.
  for (Member* m : {&ada, &bea}) {
    m->wd->run(
        "if (!window.__frames) { window.__frames = []; const ask = window.requestAnimationFrame.bind(window);"
        "  window.requestAnimationFrame = (f) => { window.__frames.push(performance.now()); return ask(f); }; }");
    EXPECT_TRUE(m->wait_js("const t = performance.now(); return t - (window.__frameWatch ||= t) > 1500 &&"
                           " window.__frames.filter((x) => x > t - 1000).length <= 20",
                           30s))
        << m->name << " asked for frames: "
        << m->wd->run("const t = performance.now(); return window.__frames.filter((x) => x > t - 1000).length");
  }

  // Bea takes the host role with the share button (its picker opens); Ada's page names
  // her the host.
  ASSERT_TRUE(bea.click_when_there("#btn-host")) << bea.wd->error();
  ASSERT_TRUE(ada.wait_text("s-status", "Bea Local is hosting")) << ada.text("s-status");
  ASSERT_TRUE(bea.click_when_there("#dlg-share:not([hidden]) #sh-cancel")) << bea.wd->error();

  // Chat both ways, each message under its author's name.
  for (auto [from, to, words] : {std::tuple{&ada, &bea, "Hello from the owner"}, {&bea, &ada, "Hello from the host"}}) {
    ASSERT_TRUE(from->wd->type("#chat-text", words)) << from->wd->error();
    ASSERT_TRUE(from->click_when_there("#chat-send")) << from->wd->error();
    ASSERT_TRUE(to->wait_text("chat-list", words)) << to->text("chat-list");
    const Json author = to->wd->run(
        "const m = [...document.querySelectorAll('#chat-list .chat-msg')].find((m) => m.innerText.includes(arguments[0]));"
        "return m ? m.querySelector('.chat-mhead b').innerText : ''",
        Json::array({words}));
    EXPECT_EQ(author, Json(from->name)) << to->text("chat-list");
  }

  // The owner records a little while and stops; the file is one ffprobe reads.
  ASSERT_TRUE(ada.click_when_there("#btn-more")) << ada.wd->error();
  ASSERT_TRUE(ada.click_when_there("#more-rec")) << ada.wd->error();
  ASSERT_TRUE(ada.click_when_there("#dlg-rec:not([hidden]) #rec-go"))
      << ada.wd->error() << " " << ada.text("toast-stack") << " " << ada.text("state-toasts");
  ASSERT_TRUE(ada.wait_js("return !document.getElementById('rec-chip').hidden"))
      << ada.text("rec-err") << " " << ada.text("dlg-rec");
  // Recorded for some seconds of the session's own time: the chip counts them.
  ASSERT_TRUE(ada.wait_js("return /[1-9]/.test(document.getElementById('rec-text').innerText)"))
      << ada.text("rec-text");
  ASSERT_TRUE(ada.click_when_there("#rec-chip")) << ada.wd->error();
  ASSERT_TRUE(ada.wait_js("return document.getElementById('rec-chip').hidden")) << ada.text("rec-text");
  std::vector<fs::path> files;
  ASSERT_TRUE(qv_test::wait_until(
      [&] {
        files = recordings(ada.home / "music");
        for (const fs::path& f : recordings(ada.home / "videos")) files.push_back(f);
        return !files.empty() && std::ranges::all_of(files, [](const fs::path& f) { return !probe(f).empty(); });
      },
      60s))
      << files.size() << " recordings";
  for (const fs::path& f : files) EXPECT_NE(probe(f).find("audio"), std::string::npos) << f << ": " << probe(f);
}

}  // namespace
