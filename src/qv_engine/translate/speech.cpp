// The user's recognised speech: filtered, labelled with its language, sent to the other
// members as a signed caption and, when final, offered to the service's translation; and
// the service's answers, guarded before they go out. Runs on the translator's thread; a
// server request runs on a detached thread "qv-tr-server" that posts one ServerResult.

#include "qv_engine/translate/pipeline.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/glossary.hpp"
#include "qv_engine/translate/unicode.hpp"

#include <algorithm>

namespace qv_engine::translate::pipeline {

namespace {

constexpr size_t kMaxPhraseChars = 400;
constexpr size_t kMaxLastSent = 64;
constexpr size_t kMaxContextPhrases = 3;
constexpr size_t kMaxContextChars = 600;
constexpr size_t kMaxServerPairs = 4;

// The glossary's repair of Russian recognition.
std::string fix_ru_asr(std::string text) { return glossary::builtin().fix_ru_asr(text); }

size_t context_chars(const std::deque<std::string>& c) {
  size_t n = 0;
  for (const std::string& s : c) n += qv_base::char_count(s);
  return n;
}

}  // namespace

void Worker::on_asr(uint32_t seq, bool fin, std::string text) {
  std::string t(qv_base::trim_white_space(text));
  if (unicode::count_alnum(t) < 2) return;
  if (echoes.is_echo(t, clock_.now_us())) return;
  const std::string lang = server::cyrillic_share(t) > 0.5f ? "ru" : "en";
  if (lang == "ru") t = fix_ru_asr(std::move(t));
  t = qv_base::first_chars(t, kMaxPhraseChars);
  if (!fin) {
    const auto it = last_sent.find(seq);
    if (it != last_sent.end() && it->second == t) return;
  }
  last_sent[seq] = t;
  if (last_sent.size() > kMaxLastSent) last_sent.erase(last_sent.begin());
  const int64_t wall = clock_.wall_ms();
  send_msg(wire::Caption{seq, lang, t, fin, wall < 0 ? 0 : static_cast<uint64_t>(wall)}, 0);
  if (!fin) return;
  if (options.server && server_ok && brain) {
    std::vector<std::string> targets;
    for (const auto& [id, peer] : peers)
      for (const std::string& w : peer.wants)
        if (w != lang && (w == "en" || w == "ru")) targets.push_back(w);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (!targets.empty()) {
      server::Request req{lang, std::move(targets), t, std::vector<std::string>(context.begin(), context.end())};
      start_thread("qv-tr-server", [req = std::move(req), b = brain, tx = tx_, seq]() {
        std::optional<server::Pairs> answer = b->translate(req);
        tx.send(ServerResult{req.text, std::move(answer), seq});
      });
    }
  }
  context.push_back(std::move(t));
  while (context.size() > kMaxContextPhrases || (!context.empty() && context_chars(context) > kMaxContextChars))
    context.pop_front();
}

void Worker::on_server_result(ServerResult& r) {
  if (!r.result) return;
  const size_t n = std::min(r.result->size(), kMaxServerPairs);
  for (size_t i = 0; i < n; ++i) {
    const auto& [lang, text] = (*r.result)[i];
    if (std::optional<std::string> c = server::accept(r.text, lang, text))
      send_msg(wire::CaptionTr{r.seq, lang, std::move(*c), "quorvel"}, 0);
  }
}

}  // namespace qv_engine::translate::pipeline
