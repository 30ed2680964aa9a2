// The newcomer's path in the real program's windows: what `scripts/run` and
// `scripts/run --second` start, each instance driven through its pages by WebKitGTK's own
// WebDriver, on a private X server and a private sound server. The two sign in, one
// creates a session and the other joins it from the lobby, as a person would click; the
// other takes the host role and shares a display whose colour bars the first one's page
// draws, a tone on one's microphone plays at the other's speakers, both chat under their
// names, the other's camera shows in both windows and the owner records.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "base/b64.hpp"
#include "newcomer/shared_picture.hpp"
#include "newcomer/steps.hpp"
#include "newcomer/two_windows.hpp"
#include "newcomer/x_windows.hpp"
#include "qv_platform/xvfb.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qv_test::kBarRuns;
using qv_test::kFindBars;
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

// What a camera tile's canvas shows (the tile is arguments[0], a CSS selector): null until
// it has drawn a picture, else the share of red among the left half's pixels and of blue
// among the right half's, the moving white bar left out.
constexpr const char* kCameraHalves = R"js(
  const t = document.querySelector(arguments[0]);
  const c = t && t.querySelector('canvas.cam-pic');
  if (!c || c.width < 8 || c.height < 8 || !(Number(c.dataset.frames) >= 1)) return null;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let left = 0, right = 0, red = 0, blue = 0;
  for (let y = 0; y < c.height; y += 2) {
    for (let x = 0; x < c.width; x += 2) {
      const i = (y * c.width + x) * 4, r = d[i], g = d[i + 1], b = d[i + 2];
      if (r > 190 && g > 190 && b > 190) continue;
      if (x < c.width * 0.45) { left++; if (r > 150 && g < 110 && b < 110) red++; }
      else if (x > c.width * 0.55) { right++; if (b > 150 && r < 110 && g < 110) blue++; }
    }
  }
  return { red: left ? red / left : 0, blue: right ? blue / right : 0, w: c.width, h: c.height,
           frames: Number(c.dataset.frames) };
)js";
// The page's state as far as cameras go, for a failure's message.
constexpr const char* kCameraState =
    "const s = window.QVApp && QVApp.state(); return s ? { cameras: s.cameras, mine: s.my_camera, quality: "
    "s.quality,"
    " peers: (s.peers || []).map((p) => [p.peer, p.name]) } : null";
// The record chip and what lies over it, for a failure's message: the clicks it took, the
// page's word on this user's recording, the open dialogs and the element at its middle.
constexpr const char* kRecChipState = R"js(
  const chip = document.getElementById('rec-chip');
  const r = chip.getBoundingClientRect();
  const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  const s = window.QVApp && QVApp.state();
  return { clicks: window.__recClicks, my_rec: s ? s.my_rec : null, disabled: chip.disabled, rect: [r.x, r.y, r.width, r.height],
           inert: [...document.querySelectorAll('[inert]')].map((e) => e.id || e.className),
           dialogs: [...document.querySelectorAll('[role=dialog]:not([hidden]), dialog[open]')].map((e) => e.id),
           at: at ? at.outerHTML.slice(0, 160) : null };
)js";
// Whether the tile shows the pattern camera: red on the left, blue on the right.
const std::string kShowsPattern = std::string("const h = (function () {") + kCameraHalves +
                                  "}).apply(null, arguments); return !!h && h.red > 0.8 && h.blue > 0.8;";

// A tone of `hz` at 48 kHz, mono, as a WAV file of `seconds`: in bursts (0.3 s on, 0.3 s
// off, with soft edges), so a denoiser does not learn it as the room's steady noise.
void write_tone(const fs::path& file, double hz, int seconds) {
  constexpr uint32_t rate = 48000;
  std::vector<int16_t> pcm(size_t(rate) * seconds);
  const size_t burst = rate * 3 / 10, edge = rate / 100;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const size_t at = i % (2 * burst);
    if (at >= burst) continue;
    const double fade = std::min({1.0, double(at) / edge, double(burst - at) / edge});
    pcm[i] = int16_t(std::lround(10000.0 * fade * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  }
  std::ofstream out(file, std::ios::binary);
  const auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = uint32_t(pcm.size() * 2);
  out.write("RIFF", 4), put32(36 + bytes), out.write("WAVEfmt ", 8), put32(16), put16(1), put16(1), put32(rate),
      put32(rate * 2), put16(2), put16(16), out.write("data", 4), put32(bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(bytes));
}

// The last `n` samples of a raw file of 16-bit mono samples (fewer while it is shorter).
std::vector<int16_t> last_samples(const fs::path& file, size_t n) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const auto size = static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())) / 2;
  std::vector<int16_t> s(std::min(n, size));
  in.seekg(std::streamoff((size - s.size()) * 2));
  in.read(reinterpret_cast<char*>(s.data()), std::streamsize(s.size() * 2));
  return s;
}

// The power of `hz` in 48 kHz samples, per sample (Goertzel).
double power_at(const std::vector<int16_t>& s, double hz) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
  double a = 0, b = 0;
  for (int16_t v : s) {
    const double c = v + k * a - b;
    b = a;
    a = c;
  }
  return (a * a + b * b - k * a * b) / double(s.size() * s.size());
}

// Whether the last second of what was heard carries `hz` well above its neighbours.
bool hears(const fs::path& heard, double hz, std::string* what) {
  const std::vector<int16_t> s = last_samples(heard, 48000);
  if (s.size() < 48000) return false;
  const double tone = power_at(s, hz), below = power_at(s, hz * 0.7), above = power_at(s, hz * 1.4);
  *what = "power at " + std::to_string(hz) + " Hz " + std::to_string(tone) + ", beside it " +
          std::to_string(below) + " and " + std::to_string(above);
  return tone > 1000 && tone > 20 * std::max(below, above);
}

// Waits until `done` holds, trying it at once and again whenever `file` is written; the
// ceiling ends a hang.
bool wait_written(const fs::path& file, const std::function<bool()>& done, std::chrono::seconds ceiling) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || inotify_add_watch(fd, file.c_str(), IN_MODIFY) < 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + ceiling;
  bool met = false;
  while (!(met = done())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char events[4096];
    while (read(fd, events, sizeof events) > 0) {
    }
  }
  close(fd);
  return met;
}

// The end of a member's program log, for a failure's message.
std::string program_log(const Member& m, size_t chars = 6000) {
  const std::string all =
      qv_test::read_file(m.home / "data" / "com.quorvel.session" / "logs" / "quorvel-session.log");
  return all.size() > chars ? all.substr(all.size() - chars) : all;
}

// ctest ends the test program at 300 s (cmake/tests.cmake). A run gives up a little before,
// so that one that hangs still names its step and keeps what it saw: a ceiling for a hang,
// far above what a run takes on a machine busy with other work.
constexpr auto kRunCeiling = 230s;

// Where failed runs keep what they saw, for CI to collect: QV_TEST_KEEP when set, else
// test-artifacts/ in the build tree.
fs::path artifacts_root() {
  const char* keep = std::getenv("QV_TEST_KEEP");
  return keep && *keep ? fs::path(keep) : fs::path(QV_BINARY_DIR) / "test-artifacts";
}

class NewcomerWindows : public ::testing::Test, public ::testing::EmptyTestEventListener {
 protected:
  void SetUp() override {
    stand_.give_up_at(std::chrono::steady_clock::now() + kRunCeiling);
    ::testing::UnitTest::GetInstance()->listeners().Append(this);
  }
  void TearDown() override {
    ::testing::UnitTest::GetInstance()->listeners().Release(this);
    steps_.end();
    std::printf("steps (%.1f s in all):\n%s", steps_.total_seconds(), steps_.table().c_str());
    if (!HasFailure()) return;
    if (!failed_steps_.empty()) std::printf("failed in step: %s\n", failed_steps_.front().c_str());
    keep_artifacts();
  }

  // At each failure, as it happens: the step it happened in, and what each window showed.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    const std::string step = steps_.current().empty() ? "(between steps)" : steps_.current();
    failed_steps_.push_back(step);
    std::printf("[ failed   ] in step: %s\n", step.c_str());
    std::fflush(stdout);
    if (failed_steps_.size() > 3) return;  // the first few pictures tell enough
    for (const auto& m : stand_.members()) {
      if (!m->wd) continue;
      const auto png = qv_base::b64_decode(m->wd->screenshot());
      const fs::path file =
          artifacts() / (first_name(*m) + "-window-" + std::to_string(failed_steps_.size()) + ".png");
      if (png)
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      else std::ofstream(file.string() + ".missing") << m->wd->error() << "\n";
    }
  }

  // The folder of this run's artifacts, made on first use.
  const fs::path& artifacts() {
    if (artifacts_.empty()) {
      char stamp[32];
      const std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
      const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
      artifacts_ = artifacts_root() / (suite + "-" + std::string(stamp) + "-" + tmp_.path().filename().string());
      std::error_code ec;
      fs::create_directories(artifacts_, ec);
    }
    return artifacts_;
  }

  // A failed run's artifacts: every log of its stand (the programs', the drivers' and the
  // WebDriver transcripts, the stand-ins', the sound server's), the windows' pictures
  // taken at the failures and the steps with their times. Copied file by file, as the
  // profiles hold sockets a whole copy stops at; the stand's own folder goes with the test.
  void keep_artifacts() {
    const fs::path& to = artifacts();
    std::error_code ec;
    for (auto it =
             fs::recursive_directory_iterator(tmp_.path(), fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code copy_ec;
      if (!it->is_regular_file(copy_ec) || it->path().extension() != ".log") continue;
      const fs::path file = to / fs::relative(it->path(), tmp_.path(), copy_ec);
      fs::create_directories(file.parent_path(), copy_ec);
      fs::copy_file(it->path(), file, fs::copy_options::overwrite_existing, copy_ec);
    }
    std::ofstream steps(to / "steps.txt");
    for (size_t i = 0; i < failed_steps_.size(); ++i)
      steps << "failure " << i + 1 << " in step: " << failed_steps_[i] << "\n";
    steps << "\n" << steps_.table();
    std::printf("artifacts kept in %s\n", to.c_str());
  }

  static std::string first_name(const Member& m) {
    std::string n = m.name.substr(0, m.name.find(' '));
    std::ranges::transform(n, n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return n;
  }

  qv_test::TempDir tmp_;
  TwoWindows stand_{tmp_.path()};
  qv_test::Steps steps_;
  std::vector<std::string> failed_steps_;
  fs::path artifacts_;
};

TEST_F(NewcomerWindows, TwoInstancesSignInCreateAndJoinThroughTheirPages) {
  steps_.begin("start the X server, the window manager, the sound server and the stand-ins");
  ASSERT_TRUE(qv_test::start_xvfb()) << "Xvfb cannot run";
  // A desktop as people have it: a window manager frames and stacks the two windows.
  qv_test::WindowManager wm;
  ASSERT_TRUE(wm.ok()) << "openbox cannot run";
  ASSERT_TRUE(stand_.start_pulse()) << stand_.log_of("pulse.log");
  ASSERT_TRUE(stand_.start_stack()) << stand_.log_of("stack.log");

  steps_.begin("start Ada's program");
  Member& ada = stand_.start_member("Ada Local", 1, "mic_a", "out_a");
  ASSERT_TRUE(stand_.start_program(ada)) << ada.wd->error() << stand_.log_of("driver-1.log");
  steps_.begin("start Bea's program");
  Member& bea = stand_.start_member("Bea Local", 2, "mic_b", "out_b");
  ASSERT_TRUE(stand_.start_program(bea)) << bea.wd->error() << stand_.log_of("driver-2.log");

  // Signing in: the local service approves each pairing at once; one at a time, so the
  // first pairing is Ada's.
  for (Member* m : {&ada, &bea}) {
    steps_.begin(m->name + " signs in");
    const std::string failed = TwoWindows::sign_in(*m);
    ASSERT_EQ(failed, "");
  }
  // Ada creates a session and joins it; Bea finds it in her lobby and joins; each sees
  // the other by name.
  const std::string failed = TwoWindows::meet(ada, bea, "Newcomer jam", &steps_);
  ASSERT_EQ(failed, "");

  // Nothing shared, nobody talking: once the microphone meters rest, a page asks for a
  // display frame only to draw a new state (a few a second, some more while a dialog or a
  // toast settles), not for every one of the display's 60.
  steps_.begin("both pages rest");
  for (Member* m : {&ada, &bea}) {
    m->wd->run(
        "if (!window.__frames) { window.__frames = []; const ask = window.requestAnimationFrame.bind(window);"
        "  window.requestAnimationFrame = (f) => { window.__frames.push(performance.now()); return ask(f); }; }");
    EXPECT_TRUE(
        m->wait_js("const t = performance.now(); return t - (window.__frameWatch ||= t) > 1500 &&"
                   " window.__frames.filter((x) => x > t - 1000).length <= 20"))
        << m->name << " asked for frames: "
        << m->wd->run("const t = performance.now(); return window.__frames.filter((x) => x > t - 1000).length");
  }

  // Bea turns her camera on (the program's pattern camera: red on the left, blue on the
  // right); the core captures and encodes it, as this web view can do neither. Ada's page
  // shows Bea's tile with the pattern, and Bea's own tile shows it too. Before any share:
  // a screen paused for a late viewer (this machine under load) grades the link poor, and
  // cameras then give way.
  steps_.begin("Bea turns her camera on");
  ASSERT_TRUE(bea.click_when_there("#btn-camera")) << bea.wd->error();
  ASSERT_TRUE(bea.wait_js("return document.getElementById('btn-camera').getAttribute('aria-pressed') === 'true'"))
      << bea.text("toasts");
  const std::string bea_tile = "#cams-grid .cam-tile:not([data-tile='own'])";
  steps_.begin("Ada sees Bea's camera");
  EXPECT_TRUE(ada.wait_js(kShowsPattern, Json::array({bea_tile})))
      << ada.wd->run(kCameraHalves, Json::array({bea_tile})).dump() << " "
      << ada.wd->run("return document.getElementById('cams-grid').innerHTML.slice(0, 600)").dump()
      << " Ada's state: " << ada.wd->run(kCameraState).dump()
      << " Bea's state: " << bea.wd->run(kCameraState).dump() << "\n--- Ada's log\n"
      << program_log(ada) << "\n--- Bea's log\n"
      << program_log(bea);
  EXPECT_EQ(ada.wd->run("return !document.getElementById('cams').hidden &&"
                        " document.querySelector(arguments[0] + ' .cam-name').innerText.includes('Bea Local')",
                        Json::array({bea_tile})),
            Json(true))
      << ada.text("cams-grid");
  steps_.begin("Bea sees her own camera");
  const std::string own_tile = "#cams-grid .cam-tile[data-tile='own']";
  EXPECT_TRUE(bea.wait_js(kShowsPattern, Json::array({own_tile})))
      << bea.wd->run(kCameraHalves, Json::array({own_tile})).dump();
  // Bea turns it off: her tile leaves Ada's strip.
  steps_.begin("Bea turns her camera off");
  ASSERT_TRUE(bea.click_when_there("#btn-camera")) << bea.wd->error();
  EXPECT_TRUE(ada.wait_js("return !document.querySelector(" + Json(bea_tile).dump() + ")"))
      << ada.text("cams-grid");

  // Bea takes the host role with the share button (its picker opens); Ada's page names
  // her the host.
  steps_.begin("Bea takes the host role");
  ASSERT_TRUE(bea.click_when_there("#btn-host")) << bea.wd->error();
  ASSERT_TRUE(ada.wait_text("s-status", "Bea Local is hosting")) << ada.text("s-status");
  // The X screen shows colour bars along its bottom, above every window: red, green, blue
  // and white. Only a strip, so neither program's window is covered whole (a web view may
  // take a covered window for a hidden one and stop drawing).
  qv_test::XClient x;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c())).data;
  const uint16_t bar_w = screen->width_in_pixels / 4, bar_h = screen->height_in_pixels / 4;
  const uint32_t bars[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  for (int i = 0; i < 4; ++i)
    x.create_window({.x = int16_t(i * bar_w),
                     .y = int16_t(screen->height_in_pixels - bar_h),
                     .w = bar_w,
                     .h = bar_h,
                     .colour = bars[i],
                     .title = "bars",
                     .override_redirect = true});
  steps_.begin("Bea shares the display");
  // Bea picks the display in her picker (it starts on it) and shares it.
  ASSERT_TRUE(
      bea.wait_js("const c = document.querySelector('#dlg-share:not([hidden]) .share-card.selected');"
                  "return !!c && !c.dataset.id.startsWith('w:')"))
      << bea.text("sh-grid");
  ASSERT_TRUE(bea.click_when_there("#dlg-share:not([hidden]) #sh-go")) << bea.wd->error();
  // Ada's page draws the bars, in their order, where it shows the shared picture.
  // The page marks its first picture with "1" and then, once a second, with its running
  // count: a slow poll may see only the count, so any count will do.
  steps_.begin("Ada's page draws the first shared picture");
  ASSERT_TRUE(ada.wait_js("return Number(document.getElementById('screen').dataset.frames || 0) >= 1"))
      << ada.text("s-status") << " " << ada.text("pic-status") << " " << bea.text("toasts") << "\n--- Ada's log\n"
      << program_log(ada) << "\n--- Bea's log\n"
      << program_log(bea);
  steps_.begin("Ada's page draws the colour bars");
  ASSERT_TRUE(ada.wait_js(kFindBars)) << ada.wd->run(kBarRuns).dump();

  steps_.begin("Ada unmutes");
  // Ada speaks (her microphone hears a tone of 1 kHz in bursts) and Bea's speakers play it.
  ASSERT_TRUE(ada.wait_js("return document.getElementById('btn-mic').dataset.state === 'muted'"))
      << ada.wd->run("return document.getElementById('btn-mic').dataset.state").dump();
  ASSERT_TRUE(ada.click_when_there("#btn-mic")) << ada.wd->error();
  ASSERT_TRUE(ada.wait_js("return document.getElementById('btn-mic').dataset.state === 'on'"))
      << ada.wd->run("return document.getElementById('btn-mic').dataset.state").dump();
  steps_.begin("Bea's speakers play Ada's tone");
  const fs::path tone = tmp_.path() / "tone.wav", heard = tmp_.path() / "heard.raw";
  write_tone(tone, 1000, 120);
  const auto recorder = stand_.sound_client({"parec", "--device=out_b.monitor", "--raw", "--format=s16le",
                                             "--rate=48000", "--channels=1", "--latency-msec=50"},
                                            "parec.log", heard);
  const auto player = stand_.sound_client({"paplay", "--device=mic_a", tone.string()}, "paplay.log");
  std::string what = "nothing heard";
  EXPECT_TRUE(wait_written(
      heard, [&] { return hears(heard, 1000, &what); }, qv_test::kPageCeiling))
      << what << " " << stand_.log_of("parec.log") << stand_.log_of("paplay.log");

  // Chat both ways, each message under its author's name.
  for (auto [from, to, words] :
       {std::tuple{&ada, &bea, "Hello from the owner"}, {&bea, &ada, "Hello from the host"}}) {
    steps_.begin(from->name + " chats");
    ASSERT_TRUE(from->wd->type("#chat-text", words)) << from->wd->error();
    ASSERT_TRUE(from->click_when_there("#chat-send")) << from->wd->error();
    ASSERT_TRUE(to->wait_text("chat-list", words)) << to->text("chat-list");
    const Json author = to->wd->run(
        "const m = [...document.querySelectorAll('#chat-list .chat-msg')].find((m) => "
        "m.innerText.includes(arguments[0]));"
        "return m ? m.querySelector('.chat-mhead b').innerText : ''",
        Json::array({words}));
    EXPECT_EQ(author, Json(from->name)) << to->text("chat-list");
  }

  // The owner records a little while and stops; the file is one ffprobe reads.
  steps_.begin("Ada starts recording");
  ASSERT_TRUE(ada.click_when_there("#btn-more")) << ada.wd->error();
  ASSERT_TRUE(ada.click_when_there("#more-rec")) << ada.wd->error();
  ASSERT_TRUE(ada.click_when_there("#dlg-rec:not([hidden]) #rec-go"))
      << ada.wd->error() << " " << ada.text("toasts");
  ASSERT_TRUE(ada.wait_js("return !document.getElementById('rec-chip').hidden"))
      << ada.text("rec-err") << " " << ada.text("dlg-rec");
  steps_.begin("Ada's recording counts its seconds");
  // Recorded for some seconds of the session's own time: the chip counts them.
  ASSERT_TRUE(ada.wait_js("return /[1-9]/.test(document.getElementById('rec-text').innerText)"))
      << ada.text("rec-text");
  // A start that answered late ("is not answering") still leaves its recording running,
  // with the dialog open over an inert page: closed as a person would, or the click on
  // the chip would go nowhere.
  if (ada.js_true("return !document.getElementById('dlg-rec').hidden")) {
    std::printf("the recording's start answered: %s\n", ada.text("rec-err").c_str());
    ASSERT_TRUE(ada.click_when_there("#dlg-rec:not([hidden]) #rec-cancel")) << ada.wd->error();
    ASSERT_TRUE(ada.wait_js("return document.getElementById('dlg-rec').hidden")) << ada.text("dlg-rec");
  }
  steps_.begin("Ada stops recording");
  // The chip's clicks are counted, so a failure tells a click that went elsewhere from a
  // stop that did not finish; the toasts are kept as they come, as the one that says the
  // files are written goes by itself.
  ada.wd->run(
      "window.__recClicks = 0; document.getElementById('rec-chip')"
      ".addEventListener('click', () => { window.__recClicks++; }, true);"
      "window.__toastsSeen = []; new MutationObserver(() => { const t = "
      "document.getElementById('toasts').innerText;"
      "  if (t) window.__toastsSeen.push(t); }).observe(document.getElementById('toasts'),"
      "  { subtree: true, childList: true, characterData: true });");
  ASSERT_TRUE(ada.click_when_there("#rec-chip")) << ada.wd->error();
  ASSERT_TRUE(ada.wait_js("return document.getElementById('rec-chip').hidden"))
      << ada.text("rec-text") << " " << ada.text("toasts") << " " << ada.wd->run(kRecChipState).dump()
      << "\n--- Ada's log\n"
      << program_log(ada);
  // The stop's answer comes once the files are written: the page says so.
  steps_.begin("the recording's files are finished");
  ASSERT_TRUE(ada.wait_js("return window.__toastsSeen.some((t) => /Recording saved|Could not finish/.test(t))"))
      << ada.text("toasts") << "\n--- Ada's log\n"
      << program_log(ada);
  ASSERT_EQ(ada.wd->run("return window.__toastsSeen.some((t) => t.includes('Recording saved'))"), Json(true))
      << ada.wd->run("return window.__toastsSeen").dump();
  std::vector<fs::path> files = recordings(ada.home / "music");
  for (const fs::path& f : recordings(ada.home / "videos")) files.push_back(f);
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files)
    EXPECT_NE(probe(f).find("audio"), std::string::npos) << f << ": " << probe(f) << "\n--- Ada's log\n"
                                                         << program_log(ada);
}

// What the two meet for beyond the first meeting, in the same two windows: the viewer
// asks the host for control, the host allows it and the viewer's click reaches the host's
// display; the host's DAW plug-in (the test kit's stand-in, as `scripts/run --daw` starts
// it) is heard by the viewer; the host shares an application's sound; and with the local
// service's language pack, which both download from their pages, the host's words show as
// subtitles in the viewer's window (the tiny test models make no real words of them).
class NewcomerFeatures : public NewcomerWindows {
 protected:
  // Starts the stand and both programs, signs both in, has Ada create a session that Bea
  // joins, and Bea share the display; "" or what went wrong.
  std::string meet_and_share(Member*& ada, Member*& bea) {
    steps_.begin("start the X server, the window manager, the sound server and the stand-ins");
    if (!qv_test::start_xvfb()) return "Xvfb cannot run";
    wm_ = std::make_unique<qv_test::WindowManager>();
    if (!wm_->ok()) return "openbox cannot run";
    if (!stand_.start_pulse()) return stand_.log_of("pulse.log");
    if (!stand_.start_stack()) return stand_.log_of("stack.log");
    int profile = 0;
    for (auto [m, name, mic, out] :
         {std::tuple{&ada, "Ada Local", "mic_a", "out_a"}, {&bea, "Bea Local", "mic_b", "out_b"}}) {
      steps_.begin(std::string("start ") + name + "'s program and sign in");
      *m = &stand_.start_member(name, ++profile, mic, out);
      if (!stand_.start_program(**m)) return (*m)->wd->error();
      if (std::string failed = TwoWindows::sign_in(**m); !failed.empty()) return failed;
    }
    // Both would centre their window; the second one's goes beside the first's, so that it
    // hides no more than three quarters of it (a cascade a title bar's height down and to
    // the right would hide almost all of it).
    steps_.begin("the second window leaves the first in view");
    qv_test::XClient x;
    qv_test::XClient::Area first{}, second{};
    const bool placed = qv_test::wait_until(
        [&] {
          const xcb_window_t a = qv_test::main_window_of(x, TwoWindows::program_pid(*ada)),
                             b = qv_test::main_window_of(x, TwoWindows::program_pid(*bea));
          if (a == 0 || b == 0) return false;
          first = x.toplevel(a);
          second = x.toplevel(b);
          return true;
        },
        30s);
    if (!placed) return "the programs' windows are not on the screen";
    const int over_w = std::min(first.x + first.w, second.x + second.w) - std::max(first.x, second.x);
    const int over_h = std::min(first.y + first.h, second.y + second.h) - std::max(first.y, second.y);
    const double hidden = over_w > 0 && over_h > 0 ? double(over_w) * over_h / (double(first.w) * first.h) : 0;
    if (hidden > 0.75)
      return "Bea's window at " + std::to_string(second.x) + "," + std::to_string(second.y) + " hides " +
             std::to_string(int(hidden * 100)) + " % of Ada's at " + std::to_string(first.x) + "," +
             std::to_string(first.y);
    if (std::string failed = TwoWindows::meet(*ada, *bea, "Feature jam", &steps_); !failed.empty()) return failed;
    steps_.begin("Bea shares the display");
    if (!bea->click_when_there("#btn-host")) return "host: " + bea->wd->error();
    if (!bea->click_when_there("#dlg-share:not([hidden]) #sh-go")) return "share: " + bea->wd->error();
    if (!ada->wait_js("return Number(document.getElementById('screen').dataset.frames || 0) >= 1"))
      return "no picture: " + ada->text("pic-status") + "\n--- Bea's log\n" + program_log(*bea);
    return {};
  }

  std::unique_ptr<qv_test::WindowManager> wm_;
};

TEST_F(NewcomerFeatures, RemoteControlDawSoundAndTranslationCarryBetweenThem) {
  Member *ada = nullptr, *bea = nullptr;
  ASSERT_EQ(meet_and_share(ada, bea), "");
  // Everything Ada's speakers play, from here on.
  const fs::path heard = tmp_.path() / "ada-heard.raw";
  const auto recorder = stand_.sound_client({"parec", "--device=out_a.monitor", "--raw", "--format=s16le",
                                             "--rate=48000", "--channels=1", "--latency-msec=50"},
                                            "parec.log", heard);

  // Remote control: a window in the middle of Bea's display counts the clicks it gets;
  // Ada asks for control, Bea allows it, and Ada's click in the middle of the shared
  // picture lands there.
  steps_.begin("Ada asks Bea for control");
  qv_test::XClient x;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c())).data;
  const uint16_t side = 160;
  const xcb_window_t target = x.create_window({.x = int16_t((screen->width_in_pixels - side) / 2),
                                               .y = int16_t((screen->height_in_pixels - side) / 2),
                                               .w = side,
                                               .h = side,
                                               .colour = 0x808080,
                                               .title = "click target",
                                               .override_redirect = true,
                                               .event_mask = XCB_EVENT_MASK_BUTTON_PRESS});
  ASSERT_TRUE(ada->click_when_there("#btn-control")) << ada->wd->error();
  steps_.begin("Bea allows it");
  ASSERT_TRUE(bea->click_when_there("#dlg-control:not([hidden]) #cr-allow")) << bea->wd->error();
  ASSERT_TRUE(ada->wait_js("return !!(window.QVApp && QVApp.state() && QVApp.state().i_have_control)"))
      << ada->text("s-status");
  steps_.begin("Ada's click reaches Bea's display");
  ASSERT_TRUE(ada->click_when_there("#screen")) << ada->wd->error();
  bool clicked = false;
  for (auto until = std::chrono::steady_clock::now() + qv_test::kPageCeiling;
       !clicked && std::chrono::steady_clock::now() < until;) {
    auto e = x.next_event(1000ms);
    clicked = e && (e->response_type & 0x7f) == XCB_BUTTON_PRESS &&
              reinterpret_cast<xcb_button_press_event_t*>(e.get())->event == target;
  }
  EXPECT_TRUE(clicked) << "\n--- Bea's log\n" << program_log(*bea);
  ASSERT_TRUE(ada->click_when_there("#btn-control")) << ada->wd->error();  // gives control back
  x.destroy_window(target);

  // The DAW, as the status line and the DAW card tell it on both sides, from one reading:
  // no plug-in yet (nothing is wrong, the host's card asks for one), the stand-in beside
  // Bea's program sending a 440 Hz tone (Ada's card names Bea's DAW master and her
  // speakers play it), and the stand-in gone (the one warning, on both sides).
  const auto daw_reads = [](Member& m, const std::string& line, int warns, const std::string& chip) {
    return m.wait_js(
        "const chip = document.getElementById('daw-chip');"
        "return document.getElementById('daw-line').textContent.includes(arguments[0]) &&"
        " document.querySelectorAll('#s-status .warn-part').length === arguments[1] &&"
        " (chip.hidden ? '' : chip.textContent) === arguments[2]",
        Json::array({line, warns, chip}));
  };
  const auto daw_state = [](Member& m) {
    return m.text("s-status") + " | " + m.text("daw-chip") + " | " + m.text("daw-line");
  };
  steps_.begin("no DAW plug-in yet");
  EXPECT_TRUE(daw_reads(*ada, "When the host's Quorvel plugin sends the DAW master", 0, "No DAW audio yet"))
      << daw_state(*ada);
  EXPECT_TRUE(daw_reads(*bea, "Your DAW audio isn't going out yet", 0, "Not sending")) << daw_state(*bea);
  steps_.begin("Bea's DAW plug-in sends");
  auto plugin = std::make_unique<qv_test::Child>(
      std::vector<std::string>{std::string(QV_BINARY_DIR) + "/qv-daw-standin", "--data",
                               (bea->home / "data" / "com.quorvel.session").string()},
      stand_.seam_env(), (tmp_.path() / "daw-standin.log").string());
  EXPECT_TRUE(daw_reads(*ada, "Bea Local's DAW master", 0, "")) << daw_state(*ada);
  EXPECT_TRUE(daw_reads(*bea, "You are sending DAW master", 0, "")) << daw_state(*bea);
  EXPECT_TRUE(bea->wait_text("daw-plugin", "Plugin: connected in Stand-in DAW (Send)")) << bea->text("daw-plugin");
  steps_.begin("Ada hears Bea's DAW");
  std::string what = "nothing heard";
  EXPECT_TRUE(wait_written(
      heard, [&] { return hears(heard, 440, &what); }, qv_test::kPageCeiling))
      << what << " " << stand_.log_of("daw-standin.log");
  steps_.begin("Bea's DAW plug-in stops");
  plugin.reset();
  EXPECT_TRUE(daw_reads(*ada, "When the host's Quorvel plugin sends the DAW master", 1, "Buffering"))
      << daw_state(*ada);
  EXPECT_TRUE(daw_reads(*bea, "Your DAW audio isn't going out yet", 1, "Not sending")) << daw_state(*bea);

  // An application's sound: a player on Bea's computer plays 660 Hz; Bea shares its sound
  // and Ada hears it.
  steps_.begin("Bea shares a player's sound");
  const fs::path tune = tmp_.path() / "tune.wav";
  write_tone(tune, 660, 120);
  const auto player = stand_.sound_client({"paplay", "--device=out_b", tune.string()}, "player.log");
  ASSERT_TRUE(bea->click_when_there("#btn-more")) << bea->wd->error();
  ASSERT_TRUE(bea->click_when_there("#more-sound")) << bea->wd->error();
  ASSERT_TRUE(
      bea->wait_js("const s = document.getElementById('snd-app');"
                   "return [...s.options].some((o) => o.textContent.includes('paplay') && !o.disabled)"))
      << bea->text("dlg-sound");
  bea->wd->run(
      "const s = document.getElementById('snd-app');"
      "s.value = [...s.options].find((o) => o.textContent.includes('paplay')).value;"
      "s.dispatchEvent(new Event('change', { bubbles: true }))");
  ASSERT_TRUE(bea->click_when_there("#dlg-sound:not([hidden]) #snd-go")) << bea->wd->error();
  steps_.begin("Ada hears the player");
  what = "nothing heard";
  EXPECT_TRUE(wait_written(
      heard, [&] { return hears(heard, 660, &what); }, qv_test::kPageCeiling))
      << what << " " << bea->text("dlg-sound") << "\n--- Bea's log\n"
      << program_log(*bea);

  // Translation: each downloads the language pack from the local service in the call
  // bar's panel and turns subtitles on, translating on this device; Bea speaks and Ada's
  // window shows her words.
  for (Member* m : {ada, bea}) {
    steps_.begin(m->name + " downloads the language pack");
    ASSERT_TRUE(m->click_when_there("#btn-tr")) << m->wd->error();
    ASSERT_TRUE(m->click_when_there("#tr-body [data-tr-pack='download']")) << m->text("tr-body");
    ASSERT_TRUE(m->wait_js("return !!document.querySelector(\"#tr-body [data-tr-pack='remove']\")"))
        << m->text("tr-body") << " " << m->text("toasts");
    ASSERT_TRUE(m->click_when_there("#tr-body [data-tr-quality='device']")) << m->text("tr-body");
    ASSERT_TRUE(m->click_when_there("#tr-body [data-tr-mode='subtitles']")) << m->text("tr-body");
    ASSERT_TRUE(m->click_when_there("#btn-tr")) << m->wd->error();  // closes the panel
  }
  steps_.begin("Bea speaks");
  ASSERT_TRUE(bea->click_when_there("#btn-mic")) << bea->wd->error();
  const fs::path words = tmp_.path() / "words.wav";
  write_tone(words, 300, 120);
  const auto speaker = stand_.sound_client({"paplay", "--device=mic_b", words.string()}, "speaker.log");
  steps_.begin("Ada reads Bea's subtitles");
  EXPECT_TRUE(
      ada->wait_js("return [...document.querySelectorAll('#tr-subs .tr-line .tr-who')]"
                   ".some((w) => w.innerText.includes('Bea'))"))
      << ada->text("tr-subs") << "\n--- Ada's log\n"
      << program_log(*ada) << "\n--- Bea's log\n"
      << program_log(*bea);
}

}  // namespace
