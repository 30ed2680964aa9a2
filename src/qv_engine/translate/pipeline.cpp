/*
 * Runs live translation on one thread: local speech goes to a recogniser as numbered phrases, and
 * peers' lines are translated, checked, shown and, if they pass, queued to be spoken. Translator
 * owns the thread and feeds it through a channel; Worker handles one input at a time, so its
 * handlers never overlap. Requests to the compute engine are kept as jobs under an id, and a reply
 * whose job is gone is ignored. After each input or timed wait the loop calls `dub_check`, which
 * gives lines held back for a server translation another chance.
 */
#include "qv_engine/translate/pipeline.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/translate/glossary.hpp"
#include "qv_engine/translate/lag.hpp"
#include "qv_engine/translate/numbers.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace qv_engine::translate::pipeline {

namespace {

using ojson = nlohmann::ordered_json;

using qv_json::dump;

// Merges several lambdas into one visitor for std::visit. A variant alternative that no lambda
// accepts fails to compile, so a new input or event cannot be overlooked.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The glossary chooses among the hypotheses for an English source and repairs the choice,
// or puts back the English terms a translation of a Russian source garbled; it counts the
// music terms a translation lost and offers a rewritten source for a second attempt.
std::string pick_translation(const std::string& src, const std::string& lang,
                             const std::vector<std::string>& hyps) {
  const glossary::Glossary& g = glossary::builtin();
  if (lang == "en") return g.pick_en(src, hyps);
  // Only an English source has all its hypotheses weighed. For languages other than English and
  // Russian the first one is returned unchanged, and an empty list gives an empty string, which
  // `on_mt` treats as no translation.
  const std::string first = hyps.empty() ? std::string() : hyps.front();
  return lang == "ru" ? g.restore_en(src, first) : first;
}
size_t missing_terms(const std::string& src, const std::string& text) {
  return glossary::builtin().missing_en(src, text);
}
std::optional<std::string> retry_source(const std::string& src) { return glossary::builtin().retry_en(src); }

// A translation loses the contacts its source lacks, and is flagged when its numbers differ.
std::string strip_new_contacts(const std::string& src, std::string text) {
  return numbers::strip_new_contacts(src, text);
}
bool same_meaning(const std::string& src, const std::string& text) { return numbers::same_meaning(src, text); }

// The wait for a server translation after the device's own.
bool wait_for_server(int64_t local_at_us, int64_t now_us) { return lag::wait_for_server(local_at_us, now_us); }

// Dubbed speech counts as audible in the microphone while the voice processing takes
// less than this off it.
constexpr float kEchoQuietDb = 12.0f;

void log_warning(const std::string& text) {
  qv_base::log::write(qv_base::log::Level::kWarn, "qv_engine::translate::pipeline", text);
}

}  // namespace

std::string TrLine::to_json() const {
  // ordered_json writes the keys in the order in which they are set here.
  ojson o;
  o["peer"] = peer;
  o["seq"] = seq;
  o["orig"] = orig;
  o["orig_lang"] = orig_lang;
  o["text"] = text;
  o["lang"] = lang;
  o["fin"] = fin;
  o["via"] = via;
  o["check"] = check;
  o["spoken"] = spoken;
  o["skipped"] = skipped;
  return dump(o);
}

std::string TrStatus::to_json() const {
  ojson o;
  o["engine"] = engine;
  o["voice"] = voice;
  o["strained"] = strained;
  o["server_on"] = server_on;
  o["server_peers"] = server_peers;
  o["capable_peers"] = capable_peers;
  o["note"] = note;
  o["asr"] = asr;
  o["asr_fallback"] = asr_fallback;
  return dump(o);
}

Worker::Worker(Options options_in, std::unique_ptr<Outlet> outlet, std::unique_ptr<Compute> compute_in,
               std::shared_ptr<Voices> voices, std::shared_ptr<DubSink> dub, std::string version_in,
               const qv_base::Clock& clock, InputSender tx)
    : options(std::move(options_in)),
      version(std::move(version_in)),
      compute(std::move(compute_in)),
      outlet_(std::move(outlet)),
      voices_(std::move(voices)),
      dub_(std::move(dub)),
      clock_(clock),
      tx_(std::move(tx)) {
  // A null `compute` is allowed: `on_audio` then ignores sound until `on_set_compute` brings an
  // engine.
  status.engine = compute ? "ready" : "no_pack";
  // The default way to run helper threads. The lambda captures this, so the Worker must stay where
  // it was built; Translator::start may replace it before the loop begins.
  start_thread = [this](const char* name, std::function<void()> body) {
    return helpers_.launch(name, std::move(body));
  };
}

Worker::~Worker() = default;

// Ids only rise, even across a change of engine, so a late reply cannot hit a newer job. Past
// kMaxJobs the entry at the front of the map is given up, and its reply will find nothing in
// `take_job`.
uint64_t Worker::register_job(Job job) {
  const uint64_t id = next_job++;
  jobs.insert_or_assign(id, std::move(job));
  if (jobs.size() > kMaxJobs) jobs.erase(jobs.begin());
  return id;
}

// Taking a job removes it, so a second reply with the same id is ignored, as is a reply that
// arrives after the jobs were cleared.
std::optional<Job> Worker::take_job(uint64_t id) {
  const auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  Job job = std::move(it->second);
  jobs.erase(it);
  return job;
}

// Works out the derived fields from the present state, so handlers call it after changing options,
// access or strain. The engine and recogniser fields are written straight into `status` by the
// handlers and carried over here.
void Worker::publish_status() {
  TrStatus next = status;
  next.voice = voices_ && voices_->has_voice(options.to_lang);
  next.strained = strained;
  // Three things must hold together: the user's option, the granted access and a server client to
  // use.
  next.server_on = options.server && server_ok && brain != nullptr;
  next.server_peers.clear();
  next.capable_peers.clear();
  for (const auto& [id, peer] : peers) {  // the map is ordered: ascending ids
    if (peer.server) next.server_peers.push_back(id);
    if (peer.capable) next.capable_peers.push_back(id);
  }
  next.note = options.server && !server_ok ? server_note : std::string();
  if (next != status) status = next;
  // The outlet is told on every call, even when nothing has changed.
  outlet_->status(status);
}

void Worker::handle(Input input) {
  std::visit(Overload{
                 [&](Audio& a) { on_audio(a); },
                 [&](EngineEvent& e) { on_engine(e.event); },
                 [&](AppData& a) { on_appdata(a); },
                 [&](Me& m) { on_me(m); },
                 [&](Roster& r) { on_roster(r); },
                 [&](SetOptions& s) { on_options(std::move(s.options)); },
                 [&](ServerAccess& s) { on_server_access(s); },
                 [&](Mute& m) {
                   // The set is kept besides the sink's own flag because `admit_dub` and
                   // `on_speech` consult it before any sound reaches the sink.
                   if (m.muted) muted.insert(m.peer);
                   else muted.erase(m.peer);
                   if (dub_) dub_->set_muted(m.peer, m.muted);
                 },
                 [&](Strained& s) {
                   // A repeated report changes nothing. The step into strain also empties the dub,
                   // and `on_speech` drops new speech for as long as the strain lasts.
                   if (s.on == strained) return;
                   strained = s.on;
                   if (strained && dub_) dub_->clear();
                   publish_status();
                 },
                 [&](EchoLevel& e) { echo_level = e.db; },
                 [&](ServerResult& r) { on_server_result(r); },
                 [&](Speech& s) { on_speech(s); },
                 [&](SetCompute& s) { on_set_compute(std::move(s.compute)); },
                 [&](EngineFailed&) { drop_compute("error"); },
                 [&](Stop&) {},
             },
             input);
}

void Worker::on_audio(Audio& a) {
  if (!compute) return;
  // Speech is recognised only while some peer wants a translation. When that, the live flag or the
  // sharing option falls away, the open phrase is finished before listening stops.
  const bool wanted =
      std::any_of(peers.begin(), peers.end(), [](const auto& p) { return !p.second.wants.empty(); });
  if (!wanted || !a.live || !options.share_speech) {
    stop_stream();
    return;
  }
  if (!audio_on) {
    // The recogniser is chosen once, at the first sound after a stop. A streaming recogniser that
    // failed to load is not asked for again until the engine is replaced.
    const bool want = !options.classic_asr && !stream_failed;
    streaming = compute->prefer_stream(want);
    // Each cutter numbers its own phrases, and the peers take a number once: whichever
    // recogniser this stream uses goes on from the highest number either has reached.
    stream_seg.seq = seg.seq = std::max(stream_seg.seq, seg.seq);
    compute->ensure(true, std::nullopt);
    const std::string asr = streaming ? "streaming" : "classic";
    // Fallback means that streaming was wanted but not granted; a user who chose the classic
    // recogniser does not see it.
    const bool fallback = want && !streaming;
    if (status.asr != asr || status.asr_fallback != fallback) {
      status.asr = asr;
      status.asr_fallback = fallback;
      publish_status();
    }
  }
  audio_on = true;
  down.process(a.pcm, pcm16);
  // Samples gather until a batch is full. `total_samples` counts only those handed to the engine,
  // so `flush` can use it as the end of the audio the engine holds; a smaller rest waits in
  // `pcm16`.
  if (pcm16.size() >= kAudioBatch) {
    total_samples += pcm16.size();
    compute->audio(pcm16);
    pcm16.clear();
  }
}

void Worker::stop_stream() {
  // Only a running stream is flushed, so repeated calls while nobody listens do no work.
  if (audio_on) flush();
  audio_on = false;
}

// Ends the open phrase at once instead of waiting for a pause. The streaming cutter reports its
// own closing cuts; the classic phrase is turned into a final recognition job here.
void Worker::flush() {
  if (streaming) {
    on_stream_cuts(stream_seg.flush());
    return;
  }
  if (!seg.active) return;
  seg.active = false;
  // Too little speech is dropped before a phrase number is taken, so the next phrase uses that
  // number.
  if (seg.speech < 8) return;
  const uint32_t n = seg.seq++;
  const uint64_t id = register_job(Phrase{n, true});
  // The phrase starts a little early, by kPreRoll. Positions are unsigned, so a start nearer to
  // zero than that is set to 0 instead of wrapping round to a huge value.
  const uint64_t from = seg.start < segment::kPreRoll ? 0 : seg.start - segment::kPreRoll;
  if (compute) compute->asr(id, from, total_samples);
}

// With the streaming cutter at 7 and the classic one at 4, both restart at 8. The extra one is
// needed because 7 may already be in use for a partial text of the open phrase.
void Worker::reset_cutters() {
  // Positions, counts and state flags start again; the phrase numbers move on so that none
  // is used twice; hold and interim are set before every push.
  // Either may take over from the other (a streaming recogniser that fails to load), so
  // both go on from the highest.
  const uint32_t next = std::max(stream_seg.seq, seg.seq) + 1;
  segment::StreamSegmenter s;
  s.seq = next;
  s.hold = stream_seg.hold;
  stream_seg = s;
  segment::Segmenter c;
  c.seq = next;
  c.hold = seg.hold;
  c.interim = seg.interim;
  seg = c;
}

// The cutters take this as their hold flag. It needs a sink that is playing now and an echo
// reduction below the limit: at 5 dB the dub counts as audible, at 12 dB it does not.
bool Worker::dub_audible() const { return dub_ && dub_->playing() && echo_level < kEchoQuietDb; }

// The cuts are passed on in the order given, because the engine must see a stream begin before it
// is cut or ended.
void Worker::on_stream_cuts(const std::vector<segment::StreamCut>& cuts) {
  for (const segment::StreamCut& cut : cuts) {
    if (!compute) return;
    if (const auto* b = std::get_if<segment::stream::Begin>(&cut)) {
      stream_begin(b->from);
    } else if (const auto* c = std::get_if<segment::stream::Cut>(&cut)) {
      stream_cut(c->seq, c->keep);
    } else if (std::holds_alternative<segment::stream::End>(cut)) {
      stream_end();
    }
  }
}

void Worker::on_vad(engine::Vad& v) {
  const bool audible = dub_audible();
  if (streaming) {
    stream_seg.hold = audible;
    on_stream_cuts(stream_seg.push(v.end, v.p));
    return;
  }
  // Both flags are refreshed before each push, since the dub may have started or the strain
  // changed since the last one. Under strain no interim texts are asked for.
  seg.hold = audible;
  seg.interim = !strained;
  for (const segment::Cut& cut : seg.push(v.end, v.p)) {
    uint64_t id = 0, from = 0, to = 0;
    if (const auto* f = std::get_if<segment::Final>(&cut)) {
      id = register_job(Phrase{f->seq, true});
      from = f->from;
      to = f->to;
    } else {
      const auto& i = std::get<segment::Interim>(cut);
      // An interim is skipped while any phrase is still being recognised, so provisional work
      // cannot pile up ahead of a final. Finals are never skipped.
      const bool pending = std::any_of(jobs.begin(), jobs.end(),
                                       [](const auto& j) { return std::holds_alternative<Phrase>(j.second); });
      if (pending) continue;
      id = register_job(Phrase{i.seq, false});
      from = i.from;
      to = i.to;
    }
    if (compute) compute->asr(id, from, to);
  }
}

void Worker::stream_begin(uint64_t from) {
  if (!compute) return;
  compute->stream_begin(from, 0, options.my_lang);
}

void Worker::stream_cut(uint32_t seq, bool keep) {
  if (!compute) return;
  // A cut that is not to be kept is registered too, so that its reply finds a job and is then
  // dropped by the keep flag.
  const uint64_t id = register_job(Streamed{seq, keep});
  compute->stream_cut(id, seq);
}

void Worker::stream_end() {
  if (compute) compute->stream_end();
}

void Worker::on_engine(engine::Event& ev) {
  std::visit(Overload{
                 [&](engine::Ready&) {},
                 [&](engine::Loaded&) {},
                 [&](engine::Vad& v) { on_vad(v); },
                 [&](engine::Partial& p) {
                   // Each partial text tells the cutter whether a sentence has just ended. It is
                   // passed on as provisional only from 8 units of speech, the same floor that
                   // `flush` uses for the classic cutter.
                   stream_seg.sentence_end = segment::ends_sentence(p.text);
                   if (stream_seg.active && stream_seg.speech > 7)
                     on_asr(stream_seg.seq, false, std::move(p.text));
                 },
                 [&](engine::Final& f) {
                   const std::optional<Job> job = take_job(f.id);
                   if (!job) return;
                   if (const auto* s = std::get_if<Streamed>(&*job); s && s->keep)
                     on_asr(s->seq, true, std::move(f.text));
                 },
                 [&](engine::Asr& r) {
                   const std::optional<Job> job = take_job(r.id);
                   if (!job) return;
                   if (const auto* p = std::get_if<Phrase>(&*job)) on_asr(p->seq, p->fin, std::move(r.text));
                 },
                 [&](engine::Mt& m) { on_mt(m); },
                 [&](engine::Error& e) { on_error(e); },
                 [&](engine::Exited&) {
                   // No reply can come from an engine that has exited. A retry flag left set would
                   // hold the line's dub back until a server text came.
                   for (auto& [id, peer] : peers)
                     for (auto& [seq, line] : peer.incoming) line.retry_pending = false;
                   drop_compute("restarting");
                 },
             },
             ev);
}

// Handles an error by what it puts out of use: the streaming recogniser alone, the whole engine, a
// single job, or a stream wrongly believed open.
void Worker::on_error(engine::Error& e) {
  if (e.kind == engine::Error::Kind::kStreamLoad) {
    log_warning("streaming recogniser not loaded (" + e.code + "): classic recogniser instead");
    stream_failed = true;
    // Audio may still be running, and `on_audio` picks a recogniser only when it starts, so the
    // switch to the classic one is made here.
    if (streaming) {
      reset_cutters();
      streaming = false;
      if (compute) {
        compute->prefer_stream(false);
        compute->ensure(true, std::nullopt);
      }
    }
    status.asr = "classic";
    status.asr_fallback = true;
    publish_status();
    return;
  }
  if (e.kind == engine::Error::Kind::kPack) {
    drop_compute("pack_error");
    return;
  }
  if (e.id) {
    const std::optional<Job> job = take_job(*e.id);
    if (!job) return;
    // A failed retry must not cost the line its dub: the first translation is still there and is
    // admitted now. Other failed jobs are just forgotten.
    if (const auto* t = std::get_if<Translate>(&*job); t && t->retry) {
      const auto p = peers.find(t->peer);
      if (p == peers.end()) return;
      const auto l = p->second.incoming.find(t->seq);
      if (l == p->second.incoming.end()) return;
      l->second.retry_pending = false;
      admit_dub(t->peer, t->seq);
    }
    return;
  }
  // A streaming command refused because no streaming recogniser is loaded carries no id:
  // the engine has no stream, so the one believed open is closed and the next speech
  // begins a new one instead of feeding a dead stream until a pause.
  if (e.kind == engine::Error::Kind::kNoStream && stream_seg.open) reset_cutters();
}

// Takes the engine's hypotheses for one line, picks and cleans a text, and stores it as the local
// translation. An English line that lost terms may get one second attempt, whose result comes back
// through this method too.
void Worker::on_mt(engine::Mt& m) {
  const std::optional<Job> job = take_job(m.id);
  if (!job) return;
  const auto* t = std::get_if<Translate>(&*job);
  if (!t) return;
  const auto p = peers.find(t->peer);
  if (p == peers.end()) return;
  const auto l = p->second.incoming.find(t->seq);
  if (l == p->second.incoming.end()) return;
  Incoming& line = l->second;
  // The line may have changed its source since the request, or the server may have answered first;
  // either makes this result useless.
  if (line.src != t->src || line.server_text) return;
  std::string text = pick_translation(t->src, line.orig_lang, m.hyps);
  text = strip_new_contacts(t->src, std::move(text));
  if (t->retry) {
    line.retry_pending = false;
    // The second attempt wins only if it loses strictly fewer terms. With 2 lost before, a retry
    // that loses 2 is dropped and the first text goes to the dub, while one that loses 1 replaces
    // it.
    if (text.empty() ||
        (line.local_text && missing_terms(t->src, text) >= missing_terms(t->src, *line.local_text))) {
      admit_dub(t->peer, t->seq);
      return;
    }
  } else if (text.empty()) {
    return;
  }
  // A mismatch does not hide the line: it is shown with the flag, but `admit_dub` will not have it
  // spoken.
  line.check = !same_meaning(t->src, text);
  std::optional<std::string> second;
  // Only final lines are worth a second attempt, and the test on `retry` keeps it to one.
  if (t->fin && !t->retry && line.orig_lang == "en" && !strained && missing_terms(t->src, text) != 0)
    second = retry_source(t->src);
  line.local_text = std::move(text);
  // The wait for a server text is measured from here.
  line.local_at_us = clock_.now_us();
  if (second && compute) {
    line.retry_pending = true;
    // The job keeps the original source, not the rewritten one, because the reply is compared with
    // the line's source and checked against it.
    const uint64_t id = register_job(Translate{t->src, t->peer, t->seq, t->fin, true});
    // If the engine refuses the request, no reply will come, so both the job and the flag are
    // taken back.
    if (!compute->mt(id, "en-" + options.to_lang, *second, 6)) {
      jobs.erase(id);
      line.retry_pending = false;
    }
  }
  const uint32_t peer = t->peer, seq = t->seq;
  show_line(peer, seq);
  admit_dub(peer, seq);
}

void Worker::show_line(uint32_t peer_id, uint32_t seq) {
  const auto p = peers.find(peer_id);
  if (p == peers.end()) return;
  const auto l = p->second.incoming.find(seq);
  if (l == p->second.incoming.end()) return;
  const Incoming& line = l->second;
  const std::optional<std::string>& text = line.server_text ? line.server_text : line.local_text;
  if (!text) return;
  // A peer served by the server may still get a better text, so its local translation is shown as
  // provisional even when the line itself is final.
  const bool fin = line.fin && !(!line.server_text && p->second.server);
  outlet_->line(TrLine{peer_id, seq, line.orig, line.orig_lang, *text, options.to_lang, fin, line.via, line.check,
                       line.spoken, line.skipped});
}

// Queues a line for speech once nothing speaks against it. A refusal is not lasting: `dub_check`
// calls again for lines that have only a local text, so a line can pass once its wait is over.
void Worker::admit_dub(uint32_t peer_id, uint32_t seq) {
  if (options.mode != kModeVoice || muted.contains(peer_id)) return;
  const auto p = peers.find(peer_id);
  if (p == peers.end()) return;
  const auto l = p->second.incoming.find(seq);
  if (l == p->second.incoming.end()) return;
  const Incoming& line = l->second;
  if (!line.fin || line.spoken || line.skipped || line.check) return;
  // While a retry runs the local text may still be replaced, so only a server text lets the line
  // through.
  if (line.retry_pending) {
    if (!line.server_text) return;
  } else if (!line.server_text) {
    if (!line.local_at_us) return;
    if (p->second.server && wait_for_server(*line.local_at_us, clock_.now_us())) return;
  }
  const std::pair<uint32_t, uint32_t> key{peer_id, seq};
  // `dub_check` offers the same line again and again until it is spoken, so it must not be queued
  // twice.
  if (std::find(dub_queue.begin(), dub_queue.end(), key) == dub_queue.end()) dub_queue.push_back(key);
  next_speech();
}

void Worker::dub_check() {
  // The keys are gathered first, so that `peers` is not being walked while `admit_dub` does its
  // work.
  std::vector<std::pair<uint32_t, uint32_t>> ready;
  for (const auto& [id, peer] : peers)
    for (const auto& [seq, line] : peer.incoming)
      if (line.fin && !line.spoken && !line.skipped && line.local_text && !line.server_text)
        ready.emplace_back(id, seq);
  for (const auto& [id, seq] : ready) admit_dub(id, seq);
}

void Worker::on_options(Options next) {
  // The changes are worked out while the old options still stand, and the messages are sent after
  // the new ones are in place, so they carry the new values.
  const bool want_changed = next.mode != options.mode || next.to_lang != options.to_lang;
  // The phrase in progress is finished with the old recogniser. Clearing `audio_on` makes the next
  // sound choose again.
  if (next.classic_asr != options.classic_asr && audio_on) {
    flush();
    audio_on = false;
  }
  if (next.mode != kModeVoice && dub_) dub_->clear();
  const bool server_changed = next.server != options.server;
  options = std::move(next);
  if (want_changed) send_msg(want_msg(), 0);
  if (server_changed) send_msg(tr_srv_msg(), 0);
  publish_status();
}

bool Worker::numbers_agree(const std::string& src, const std::string& text) const {
  return same_meaning(src, text);
}

void Worker::on_server_access(ServerAccess& s) {
  // Peers are told only when the outcome changes: a new access answer makes no difference to them
  // while the user's option keeps the server off.
  const bool before = tr_srv_msg().on;
  server_ok = s.allowed;
  server_note = std::move(s.note);
  if (tr_srv_msg().on != before) send_msg(tr_srv_msg(), 0);
  publish_status();
}

void Worker::on_speech(Speech& s) {
  if (!s.more) dub_busy = false;
  // The conditions are tested again because mode, mute or strain may have changed while the speech
  // was being made.
  if (s.pcm && options.mode == kModeVoice && !muted.contains(s.key) && !strained) {
    echoes.spoke(s.text, clock_.now_us());
    if (dub_) dub_->push(s.key, std::move(*s.pcm), options.voice_gain);
  }
  // One line may arrive in several pieces; the next line starts only after the last of them, even
  // if that one had no sound.
  if (!s.more) next_speech();
}

// A new engine has heard nothing, so sample counts, the half-filled batch and the cutters start
// again with it. The phrase numbers go on, since peers have already seen the old ones.
void Worker::on_set_compute(std::unique_ptr<Compute> c) {
  compute = std::move(c);
  reset_cutters();
  stream_failed = false;
  down = engine::Down3();
  pcm16.clear();
  total_samples = 0;
  audio_on = false;
  streaming = false;
  jobs.clear();
  status.engine = "ready";
  publish_status();
}

// The jobs go together with the engine, because none of them can be answered any more. Lines
// already translated stay.
void Worker::drop_compute(const char* engine_state) {
  compute.reset();
  jobs.clear();
  status.engine = engine_state;
  publish_status();
}

Translator Translator::start(Options options, std::unique_ptr<Outlet> outlet, std::unique_ptr<Compute> compute,
                             std::shared_ptr<Voices> voices, std::shared_ptr<DubSink> dub, std::string version,
                             const qv_base::Clock& clock, std::shared_ptr<server::Brain> brain, Launch launch) {
  auto [tx, rx] = channel::make_channel<Input>();
  Translator t;
  t.tx_ = tx;
  try {
    // The clock is captured by reference and must outlive the thread. Everything else is moved in
    // or copied, and the Worker is built, used and destroyed on this thread.
    t.thread_ = std::thread([rx = std::move(rx), tx, options = std::move(options), outlet = std::move(outlet),
                             compute = std::move(compute), voices = std::move(voices), dub = std::move(dub),
                             version = std::move(version), &clock, brain = std::move(brain),
                             launch = std::move(launch)]() mutable {
      qv_base::set_thread_name("qv-translate");
      (void)glossary::builtin();  // compiled now, so the first translation does not wait
      // The Worker takes `dub`, and it is already destroyed when a catch block runs; this second
      // reference lets each way out silence the sink.
      std::shared_ptr<DubSink> bus = dub;
      try {
        Worker w(std::move(options), std::move(outlet), std::move(compute), std::move(voices), std::move(dub),
                 std::move(version), clock, std::move(tx));
        // The server client must be in place before the first status goes out, because `server_on`
        // depends on it.
        w.brain = std::move(brain);
        if (launch) {
          w.start_thread = [launch = std::move(launch)](const char* name, std::function<void()> body) {
            return launch(name, std::move(body));
          };
        }
        w.publish_status();
        for (;;) {
          std::optional<Input> in;
          // The wait has a limit so that `dub_check` also runs in silence; otherwise a line
          // waiting for the server would stay unspoken until the next input.
          const auto got = rx.recv_for(std::chrono::milliseconds(kWaitMs), in);
          if (got == channel::RecvStatus::kValue) {
            if (std::holds_alternative<Stop>(*in)) break;
            w.handle(std::move(*in));
          }
          w.dub_check();
        }
        if (bus) bus->clear();
      } catch (const std::exception& e) {
        // A fault ends the translation; the handle's drop does not pass it on.
        std::fprintf(stderr, "translator stopped by a fault: %s\n", e.what());
        if (bus) bus->clear();
      } catch (...) {
        // Whatever a backend throws ends the translation, never the program.
        std::fprintf(stderr, "translator stopped by a fault of unknown kind\n");
        if (bus) bus->clear();
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "translator thread: %s\n", e.what());
    // Without its thread the translator could do nothing, so a failure to start one ends the
    // program.
    std::abort();
  }
  return t;
}

void Translator::stop() {
  // A handle that was stopped before or moved from has no thread, and the call does nothing.
  // Otherwise it blocks until the input in progress is done and the loop has ended.
  if (!thread_.joinable()) return;
  tx_.send(Stop{});
  thread_.join();
}

Translator& Translator::operator=(Translator&& o) noexcept {
  if (this != &o) {
    // Assigning over a std::thread that is still joinable ends the program, so this handle's own
    // thread is stopped first.
    stop();
    tx_ = std::move(o.tx_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

// Destroying a joinable std::thread would likewise end the program.
Translator::~Translator() { stop(); }

}  // namespace qv_engine::translate::pipeline
