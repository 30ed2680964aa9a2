// Writes the seed corpus of every fuzz target, made with the project's own encoders:
// seeds <folder> fills <folder>/<target>/ with a few small inputs each.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <FLAC/stream_encoder.h>
#include <opus/opus.h>
#include <nlohmann/json.hpp>

#include "app/session/permissions_read.hpp"
#include "app/core/app.hpp"
#include "app/core/e2e_key.hpp"
#include "app/core/settings.hpp"
#include "app/translate/translate_read.hpp"
#include "app/update/update_pack_read.hpp"
#include "base/b64.hpp"
#include "fuzz/keys.hpp"
#include "qv_e2e/ds.hpp"
#include "qv_e2e/group.hpp"
#include "qv_e2e/guard.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/sframe.hpp"
#include "qv_engine/audio/daw.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/proto/fec.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/quic/conn.hpp"
#include "qv_engine/quic/feedback.hpp"
#include "qv_engine/quic/loopback_addr.hpp"
#include "qv_engine/rec/mov.hpp"
#include "qv_engine/translate/wire.hpp"
#include "qv_engine/video/refine.hpp"
#include "qv_engine/video/video.hpp"
#include "qv_update/install.hpp"
#include "qv_update/signer.hpp"
#include "support/mls/messages.hpp"
#include "testkit/tls_ca.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv_base::Bytes;

// Builds fuzz inputs group by group and writes them below one folder. main stores its argument in
// root before it calls the groups, and each group hands its bytes or text to put, which files them
// as root/<target>/<name>. Apart from root the groups share nothing that changes, so their order
// in main does not matter. Helpers such as framed, stepped and put_head lay out lengths and fields
// in the byte form that the named target reads. Where an encoder or connection cannot be made, its
// seeds are left out and the run still goes on to the next group.
fs::path root;

// The target's folder is made on first use and an existing one is accepted, so a new target needs
// no setup of its own. Opening the file truncates it, so a second run over the same folder
// replaces seeds of the same name instead of adding to them. Binary mode keeps the bytes as given
// on platforms that translate line ends.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// Copies the text by its own length, so zero bytes inside a std::string reach the file. A plain
// literal passed here becomes a std::string first and ends at its first zero, which is why seeds
// with zeros in them use the s suffix.
void put(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, Bytes(text.begin(), text.end()));
}

// Messages, each preceded by its length (u16 little-endian), as proto_fragments reads them.
Bytes framed(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const Bytes& m : messages) {
    // Low byte first: a message of 300 bytes is 0x012C and gets the head 2C 01. Messages must stay
    // below 65536 bytes, because a longer one would have its length cut to 16 bits while its whole
    // body is still appended, and the reader would lose its place.
    out.push_back(uint8_t(m.size()));
    out.push_back(uint8_t(m.size() >> 8));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Makes one key picture and one delta in fragments, then a damaged copy of the key, and last a
// list of input events. The fragments go through framed because the target has to find where one
// message ends and the next begins.
void proto_seeds() {
  using namespace qv_engine::proto;
  uint32_t seq = 0, parity_seq = 0;
  Bytes picture(1500);
  // Byte i is i * 7 modulo 256, so byte 36 is 252 and byte 37 is 3. The bytes vary but are the
  // same on each run, which keeps the seed files stable.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7);
  const auto key = fragment_geom(2, picture, 1, kFlagKeyFrame, 640, 360, 1, seq, 1000, 512);
  const auto delta = fragment_geom(2, ByteView(picture).first(300), 2, 0, 640, 360, 1, seq, 2000, 256);
  std::vector<Bytes> all = key;
  all.insert(all.end(), delta.begin(), delta.end());
  put("proto_fragments", "key_and_delta", framed(all));
  // Leaves out the key's first fragment, so the picture can be completed only with the parity
  // added below. This needs at least one fragment in key, which a picture of 1500 bytes gives.
  std::vector<Bytes> lossy(key.begin() + 1, key.end());
  // Parity is computed over the complete key and not over lossy. Made from lossy, it would hold
  // nothing about the fragment that is gone and the repair could not succeed.
  for (Bytes& p : qv_engine::fec::parity_messages(key, 2, parity_seq)) lossy.push_back(std::move(p));
  put("proto_fragments", "repaired_by_parity", framed(lossy));

  // One event of each kind used here, in one buffer, so the reader has to step over records of
  // different shapes. The text is "h" and a two-byte UTF-8 letter given as raw bytes, so it does
  // not depend on how the compiler reads this source file.
  const std::vector<InputEvent> events = {MoveEvent{100, 200}, ButtonEvent{100, 200, 0, true}, WheelEvent{-3, 4},
                                          KeyEvent{4, true},   TextEvent{"h\xC3\xA9"},         ReleaseAllEvent{}};
  Bytes input;
  encode_input(events, input);
  put("proto_input", "events", input);
}

// Seals three short payloads under each of two epochs and joins the results in one input. The
// reader thus meets a change of key id and keys after the third frame.
void sframe_seeds() {
  using namespace qv_e2e;
  Bytes frames;
  for (uint64_t epoch : {4, 5}) {
    // The epoch goes into the key id as one byte, so epochs that differ by 256 would give the same
    // value here; 4 and 5 stay apart. The encryptor is built from the same epoch's keys, so id and
    // keys belong together.
    const uint32_t kid = schedule::Kid::make(uint8_t(epoch), 3, 2, 1).value;
    auto enc = sframe::Encryptor::from_epoch(qv_fuzz::epoch_keys(epoch), kid);
    if (!enc) continue;
    for (int i = 0; i < 3; ++i) {
      Bytes frame;
      const Bytes payload = {'v', 'o', 'i', 'c', 'e', uint8_t(i)};
      if (!enc->seal({}, payload, frame)) continue;
      // One byte holds the length, so a sealed frame may take at most 255 bytes. The payload is
      // six bytes; a much larger one would wrap the length and put the reader out of step with the
      // frames after it.
      frames.push_back(uint8_t(frame.size()));
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
  }
  put("sframe_open", "two_epochs", frames);
}

// Writes two kinds of H.264 input: a handmade access unit that carries two SEI messages, meant for
// parsing only, and real encoder output meant for decoding.
void video_seeds() {
  using namespace qv_engine::refine;
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E}, idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  Bytes au = sps;
  au.insert(au.end(), idr.begin(), idr.end());
  // A grid of 3 by 3 has nine cells, so at one bit for a cell the bitmap takes two bytes. Changing
  // cols or rows means changing the bitmap's length with them.
  Damage damage{.bitmap = {0x0F, 0x01}, .gen = 7, .cols = 3, .rows = 3, .full = false};
  Bytes rbsp, nal;
  // rbsp and nal are working buffers used for both messages. The first message is inserted into au
  // before nal is filled for the second one, so the two steps must stay in pairs.
  sei_nal_into(kDamageId, damage.encode(), rbsp, nal);
  insert_sei(au, nal);
  sei_nal_into(kClickEchoId, ClickEcho{.send_us = 123456, .peer = 9, .delay_us = 800}.encode(), rbsp, nal);
  insert_sei(au, nal);
  put("h264_sei", "damage_and_echo", au);

  // A real key frame and the delta after it, small enough to decode quickly.
  auto encoder = qv_engine::video::OpenH264Encoder::create(200'000, 30, 40);
  qv_engine::video::Picture picture(64, 48);
  qv_engine::video::EncodedFrame frame;
  // Both pictures go through the same encoder, because the delta refers to the key frame coded
  // just before it. The first pass asks for a key frame and the second does not. Without an
  // encoder the loop does not run, and h264_sei still has its seed.
  for (int i = 0; i < 2 && encoder; ++i) {
    // Luma stays between 16 and 215, as the remainder is at most 199. The second picture is
    // shifted by 40 steps, so pixel 0 goes from 16 to 56 and the delta has a real change to code.
    for (size_t p = 0; p < picture.y.size(); ++p) picture.y[p] = uint8_t(16 + (p * 3 + size_t(i) * 40) % 200);
    // Two checks: made tells that the call succeeded, and *made that it gave a frame. The encoder
    // may succeed without output, and then no file is written.
    if (auto made = (*encoder)->encode(picture, i == 0, 0, frame); made && *made) {
      put("h264_decode", i == 0 ? "key" : "delta", frame.data);
    }
  }
}

void json_seeds() {
  // The release list is used for two targets below, once compact and once indented. The digest is
  // 64 characters, the length of a SHA-256 in hex, so that a length check alone does not turn the
  // seed away.
  const json manifest = {{"product", "quorvel-session"},
                         {"version", "1.3.0"},
                         {"published", "2026-01-01"},
                         {"notes", "fixes"},
                         {"app", {{"mac", {{"file", "app.dmg"}, {"sha256", std::string(64, 'a')}, {"size", 10}}}}},
                         {"expires", "2030-01-01T00:00:00Z"},
                         {"revoked", {"1.2.0"}}};
  const json pack = {{"name", "ru-en"},
                     {"pack", 2},
                     {"min_app", "1.0.0"},
                     {"files", {{{"path", "vad/vad.onnx"}, {"sha256", std::string(64, 'b')}, {"size", 12}}}}};
  put("update_list", "list", manifest.dump());
  // The same list with an indent of two, so this target starts from an input with line breaks and
  // spaces between tokens, which the compact seed for update_list does not have.
  put("update_json", "list", manifest.dump(2));
  put("update_json", "pack", pack.dump());
  put("pack_manifest", "manifest", pack.dump());
  // Puts a string, a negative number with a fraction, an array with both booleans and null, and a
  // non-ASCII letter into one small object, so that one input reaches several branches of a JSON
  // reader.
  put("e2e_json", "object", json{{"k", "v"}, {"n", -12.5e3}, {"a", {true, false, nullptr, "\u00e9"}}}.dump());

  using namespace qv_update::testing;
  const TestKey key = TestKey::make(true);
  // The signature and the public key in the next seed come from the same key, so the pair belongs
  // together. A new key made between the two lines would break that.
  put("sshsig", "armored", sign(key, "list"));
  put("sshsig", "public_key", key.openssh());
}

void vt_seeds() {
  // Zero, a small positive and negative pair, and both ends of the 16-bit range, where sign and
  // overflow mistakes in a conversion show up.
  const std::vector<int16_t> pcm = {0, 1000, -1000, 32767, -32768};
  Bytes bytes;
  for (int16_t s : pcm) {
    // Low byte first whatever the host's own order: -1000 is 0xFC18 and goes out as 18 FC. The
    // cast to uint16_t makes the shift work on the bit pattern and not on a negative int.
    bytes.push_back(uint8_t(uint16_t(s)));
    bytes.push_back(uint8_t(uint16_t(s) >> 8));
  }
  put("vt_line", "audio", json{{"cmd", "audio"}, {"pcm", qv_base::b64_encode(bytes)}}.dump());
  // The JSON library turns a list of pairs that start with a string into an object, so "mt"
  // becomes {"en-ru":"mt"} and not an array. The extra braces around the file entry keep "files"
  // an array with one object in it.
  put("vt_line", "load",
      json{{"cmd", "load"},
           {"id", 1},
           {"files", {{{"path", "vad/vad.onnx"}, {"sha256", std::string(64, '0')}}}},
           {"vad", "vad/vad.onnx"},
           {"mt", {{"en-ru", "mt"}}}}
          .dump());
  put("vt_line", "asr", json{{"cmd", "asr"}, {"id", "x"}, {"from", 0}, {"to", 16000}}.dump());
}

// One message object is reused and its body replaced, so each encode must come before the next
// assignment. The bodies are default ones with nothing filled in: they give the decoder a valid
// outline for three message types, not keys or signatures that would verify.
void mls_seeds() {
  mls::MlsMessage msg;
  msg.body = mls::KeyPackage{};
  put("mls_messages", "key_package", mls::encode(msg));
  msg.body = mls::Welcome{};
  put("mls_messages", "welcome", mls::encode(msg));
  msg.body = mls::PublicMessage{};
  put("mls_messages", "public_message", mls::encode(msg));
}

// Manifest bodies (e2e_records signs them itself) and a ticket payload.
void e2e_record_seeds() {
  using namespace qv_e2e::manifest;
  // A fixed seed of 32 equal bytes gives the same device key on each run.
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  const auto key = qv_e2e::group::DeviceKey::from_seed(seed);
  Builder builder("sid-0123456789abcdefghi", Hash16{});
  // Three entries with counters 0, 1 and 2 and a different hash for each, so swapped or dropped
  // entries can be told apart in the manifest. One key commitment follows before flush turns them
  // into signed manifests.
  for (uint64_t ctr = 0; ctr < 3; ++ctr) builder.push(5, ctr, Hash16{uint8_t(ctr)});
  builder.add_commitment(KeyCommit{5, 1, Hash16{9}});
  const auto signed_manifests = builder.flush(2, 1, key);
  for (size_t i = 0; i < signed_manifests.size(); ++i) {
    const Bytes& m = signed_manifests[i];
    // Cuts off the last 64 bytes, the signature, because the target adds its own: a manifest of
    // 200 bytes leaves a body of 136. The manifest must have at least 64 bytes, or the end would
    // lie before the beginning.
    put("e2e_records", "manifest" + std::to_string(i), Bytes(m.begin(), m.end() - 64));
  }
  put("e2e_records", "ticket",
      json({{"v", 1},
            {"sid", "s"},
            {"uid", 7},
            {"role", "musician"},
            {"dev", "AAAA"},
            {"did", "AAAA"},
            {"kl", 0},
            {"head", 0},
            {"inst", "i"},
            {"e2e", "on"},
            {"door", false},
            {"lock", json::array()},
            {"iat", 1},
            {"exp", 2}})
          .dump());
}

// A silent PCM frame and the header of an Opus one.
void daw_seeds() {
  using namespace qv_engine::daw;
  AudioFrameHeader header;
  header.codec = 0;
  // Two bytes for each 16-bit sample after the header. The vector starts out as zeros, which is
  // what makes the sound silent. It must have its full size before write_to, which gets only a
  // pointer and cannot make room.
  Bytes pcm(kHeaderBytes + kSamples * 2);
  header.write_to(pcm.data());
  put("daw_audio", "pcm", pcm);
  // The header object is reused with only the codec changed, so whatever else is set in it is the
  // same in both seeds.
  header.codec = 2;
  // The payload is three bytes: the first is set below to the byte that describes the packet, and
  // the other two stay zero.
  Bytes opus(kHeaderBytes + 3, 0);
  header.write_to(opus.data());
  opus[kHeaderBytes] = 0xFC;  // one 20 ms CELT frame, stereo
  put("daw_audio", "opus", opus);
}

// Selector bytes for the three messages of mls_group, one with a few overwrites.
void mls_group_seeds() {
  // A one-byte input holds the selector and nothing more, so these three seeds run the chosen
  // messages unchanged.
  for (uint8_t i = 0; i < 3; ++i) put("mls_group", "message" + std::to_string(i), Bytes{i});
  // The leading 1 selects the same message as the seed message1, and the six bytes after it are
  // the overwrites.
  put("mls_group", "mutated", Bytes{1, 0, 40, 0xFF, 0, 90, 0x01});
}

// The service's records as its answers carry them.
void service_record_seeds() {
  // 22 characters that end in _ and -, the two signs of URL-safe base64 that are neither letters
  // nor digits, so a reader that accepts only letters and digits would refuse it.
  const std::string sid = "AbCdEfGhIjKlMnOpQrSt_-";
  const json owner{{"uid", 7}, {"name", "Ann"}, {"handle", "ann"}, {"avatar", "https://x/media/a.png"}};
  const json session{{"sid", sid},
                     {"title", "Jam"},
                     {"role", "owner"},
                     {"owner", owner},
                     {"members", 3},
                     {"live", true},
                     {"status", "now"},
                     {"starts_at", "2026-12-16T20:00:00Z"},
                     {"duration_min", 60},
                     {"open_door", true},
                     {"allowed", {{"mic", true}, {"screen", true}, {"daw_audio", false}}},
                     {"broadcast", {{"id", "b-1"}, {"started_at", "2026-12-16T20:01:00Z"}, {"page", true}}}};
  put("service_records", "session", session.dump());
  // The same session one level down, as the answer to its creation carries it, so both ways of
  // reaching the record have a seed.
  put("service_records", "created", json{{"session", session}}.dump());
  json list = json::array();
  list.push_back({{"sid", sid},
                  {"title", "Jam"},
                  {"role", "musician"},
                  {"from", owner},
                  {"owner", owner},
                  {"status", "upcoming"},
                  {"members", 2}});
  // This entry is a person, with a uid and no sid, while the one before is a session. The two
  // shapes in one array let a single input reach the readers of both.
  list.push_back({{"uid", 9}, {"name", "Bo"}, {"handle", "bo"}, {"role", "cohost"}});
  put("service_records", "list", list.dump());
  put("service_records", "handle", std::string("@Some.Handle_1"));
}

// Page calls' arguments as the pages send them.
void page_arg_seeds() {
  put("page_args", "text", json{{"a", "hello"}, {"b", 7}, {"c", nullptr}}.dump());
  // Three kinds of input in one call, told apart by "k". The y of 65535 is the largest 16-bit
  // value, so a reader that scales or narrows coordinates starts at the edge of that range.
  put("page_args", "inputs",
      json{{"a", json::array({{{"k", "move"}, {"x", 100}, {"y", 65535}},
                              {{"k", "key"}, {"code", "MetaLeft"}, {"d", true}},
                              {{"k", "text"}, {"s", "é"}}})}}
          .dump());
  put("page_args", "sound",
      json{{"a", {{"mode", "app"}, {"app", "1"}, {"exclude", {"x"}}, {"level1", 0.5}}}}.dump());
  put("page_args", "stats",
      json{{"a", {{"w", 1920}, {"h", 1080}, {"fps_decoded", 30.0}, {"decode_ms", 4.5}}}}.dump());
  // The null is deliberate: a key present with null is a different case from a key left out, and a
  // patch reader has to handle it next to ordinary values.
  put("page_args", "patch",
      json{{"a", {{"mode", "captions"}, {"session_server", nullptr}, {"voice_gain", 1.5}}}}.dump());
  put("page_args", "rect", json{{"a", {1.5, 2, 300, 200}}}.dump());
  put("page_args", "channel", json{{"a", "__CHANNEL__:12"}}.dump());
}

// Delivery-service messages: a commit and a log of two epochs.
void ds_seeds() {
  const Bytes commit = {1, 2, 3, 4, 5};
  // encode can fail, and then the seed is simply not written. The same holds for the log below,
  // where either of two steps may fail.
  if (auto m = qv_e2e::ds::encode(3, 41, commit)) put("ds_messages", "commit", *m);
  // The log holds the same commit bytes under epochs 41 and 42, and the message around it carries
  // 42, the number of its last entry.
  if (auto log = qv_e2e::ds::encode_log({{41, commit}, {42, commit}})) {
    if (auto m = qv_e2e::ds::encode(131, 42, *log)) put("ds_messages", "log", *m);
  }
}

// A recording cut off by a crash: the movie and index a real writer left, with sound
// and two pictures.
void rec_seeds() {
  // The recorder writes to a path and not to memory, so it needs a real folder for a moment. It
  // has its own name below root and is removed at the end, so that it does not remain among the
  // target folders.
  const fs::path dir = root / ".rec";
  fs::create_directories(dir);
  const std::string movie = (dir / "take.mov").string();
  auto encoder = qv_engine::video::OpenH264Encoder::create(200'000, 30, 40);
  if (!encoder) return;
  {
    // The writer lives only inside this block. It is destroyed at the closing brace, before the
    // files are read back, so its own streams are closed by then. Reading inside the block could
    // miss data still held in a buffer.
    auto w = qv_engine::rec::MovWriter::create(movie, 48000);
    if (!w) return;
    qv_engine::video::Picture picture(64, 48);
    qv_engine::video::EncodedFrame frame;
    // 24,000 pairs of samples make half a second at the writer's 48,000 per second. A constant
    // level is enough, since the repair works on the layout of the file and not on how it sounds.
    const std::vector<float> sound(2 * 24000, 0.25f);
    for (int i = 0; i < 2; ++i) {
      // A picture is added only if the encoder gave one, while sound is added on both passes. The
      // recording therefore has sound even if a picture is skipped.
      if (auto made = (*encoder)->encode(picture, i == 0, 0, frame); made && *made)
        (void)w->video(frame.data, i == 0, 64, 48, uint64_t(i) * 3000);
      (void)w->audio(sound);
    }
  }  // not finished: the pair stays as a crash leaves it
  // Reads a whole file as bytes. A file that cannot be opened gives an empty result and no error.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const Bytes mov = slurp(movie), idx = slurp(qv_engine::rec::index_path(movie));
  // The input is the movie's length in four bytes, low byte first, then the movie, then its index.
  // A movie of 70,000 bytes is 0x00011170 and gives 70 11 01 00. Without the length the target
  // could not tell where the index starts.
  Bytes seed = {uint8_t(mov.size()), uint8_t(mov.size() >> 8), uint8_t(mov.size() >> 16),
                uint8_t(mov.size() >> 24)};
  seed.insert(seed.end(), mov.begin(), mov.end());
  seed.insert(seed.end(), idx.begin(), idx.end());
  put("rec_repair", "unfinished", seed);
  fs::remove_all(dir);
}

// A loopback handshake between two QUIC connections, every packet captured with the
// direction bit quic_conn reads (top bit of the length word: to the client). This build
// has no test trust anchor, so the client refuses the server's certificate and closes:
// the capture holds both first flights and the client's close.
void quic_seeds() {
  using namespace qv_engine::quic;
  const testkit::TlsCa& ca = testkit::TlsCa::shared();
  auto client_tls = client_config();
  auto server_tls = server_config(ca.server_cert_path(), ca.server_key_path());
  if (!client_tls || !server_tls) return;
  const Addr caddr = qv_test::loopback_addr(40000);
  const Addr saddr = qv_test::loopback_addr(443);
  // The clock is a plain number that the loop moves on by one millisecond in each round. Nothing
  // waits, and the connections see the same times on each run.
  uint64_t now_ns = 1'000'000'000;
  auto client = Conn::client(*client_tls, "quic." + std::string(qv_engine::policy::SERVICE_DOMAIN), caddr, saddr,
                             {}, now_ns);
  if (!client) return;
  // The server does not exist until the client's first packet arrives, because Conn::server is
  // made from that packet. Code below must therefore test server before using it.
  std::unique_ptr<Conn> server;
  Bytes all, to_server_first;
  auto record = [](Bytes& out, ByteView p, bool to_client) {
    // The top bit gives the direction, which leaves 15 bits for the length, so a packet must be
    // shorter than 32768 bytes. One of 1200 bytes is 0x04B0: to the server it is written B0 04,
    // and to the client 0x84B0, written B0 84.
    const unsigned word = unsigned(p.size()) | (to_client ? 0x8000u : 0u);
    out.push_back(uint8_t(word));
    out.push_back(uint8_t(word >> 8));
    out.insert(out.end(), p.begin(), p.end());
  };
  std::vector<Bytes> to_server, to_client;
  // Each round carries data once in each direction: the client's packets are recorded and read by
  // the server, then the server's replies are recorded and read by the client. Packets are copied
  // inside the flush callback and delivered after flush returns, since the view is only known to
  // hold during the callback. The recorded order is the order of delivery.
  for (int round = 0; round < 6; ++round) {
    now_ns += 1'000'000;
    (*client)->flush(now_ns, [&](ByteView p) { to_server.emplace_back(p.begin(), p.end()); });
    for (const Bytes& p : to_server) {
      record(all, p, false);
      // The first round is kept a second time on its own, which gives a seed where the server sees
      // only the client's opening packets.
      if (round == 0) record(to_server_first, p, false);
      if (!server) {
        // The packet that creates the server is also passed to read below, like the ones after it.
        // If creation fails the function returns, and neither seed is written, as both puts come
        // after the loop.
        auto s = Conn::server(*server_tls, p, saddr, caddr, {}, now_ns);
        if (!s) return;
        server = std::move(*s);
      }
      server->read(p, caddr, now_ns);
    }
    // Emptied before the next round, or the same packets would be recorded and delivered again.
    // to_client is cleared for the same reason.
    to_server.clear();
    if (server) server->flush(now_ns, [&](ByteView p) { to_client.emplace_back(p.begin(), p.end()); });
    for (const Bytes& p : to_client) {
      record(all, p, true);
      (*client)->read(p, saddr, now_ns);
    }
    to_client.clear();
  }
  put("quic_conn", "client_first_flight", to_server_first);
  put("quic_conn", "handshake", all);
}

// Records as quic_datagrams reads them: length, time step, datagram.
Bytes stepped(const std::vector<std::pair<uint8_t, Bytes>>& records) {
  Bytes out;
  for (const auto& [step, d] : records) {
    // Each record has three bytes in front: the length, low byte first, and the time step. A
    // datagram of 29 bytes with step 1 starts 1D 00 01. Steps are at most 255 and datagrams must
    // be below 65536 bytes.
    out.push_back(uint8_t(d.size()));
    out.push_back(uint8_t(d.size() >> 8));
    out.push_back(step);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// Plays a sender's fragments first and then requests to send them again, so the requests name a
// frame the reader has already met. The order of the records is the order in which the target sees
// them.
void quic_datagram_seeds() {
  using namespace qv_engine;
  uint32_t seq = 0;
  Bytes picture(2400);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 13);
  const auto frags = proto::fragment_geom(2, picture, 9, proto::kFlagKeyFrame, 640, 360, 1, seq, 1000, 512);
  std::vector<std::pair<uint8_t, Bytes>> records;
  for (const Bytes& f : frags) records.emplace_back(1, f);
  // Asks for fragments 0, 2 and 3 and leaves out 1, so the request has a gap and is not a plain
  // run. The 9 passed to encode_nack is the same 9 the fragments were made with.
  const uint16_t some[] = {0, 2, 3};
  const uint16_t whole[] = {quic::kWholeFrame};
  records.emplace_back(1, quic::encode_nack(7, 9, some));
  records.emplace_back(0, quic::encode_nack(7, 9, some));  // the second copy of the same NACK
  records.emplace_back(10, quic::encode_nack(7, 9, whole));
  records.emplace_back(1, quic::encode_key_request(7));
  // The report starts as a key request, so it keeps that message's leading bytes. resize brings it
  // to exactly 29 bytes with zeros at the end, and the type byte at 20 is then replaced. The
  // resize must come first, so that both bytes written below exist.
  Bytes report = quic::encode_key_request(7);
  report.resize(29, 0);
  report[20] = quic::kTypeReport;
  report[23] = 12;
  records.emplace_back(1, report);
  put("quic_datagrams", "fragments_and_nacks", stepped(records));
  // records still holds what the first seed contains, so this second seed is the same sequence
  // with one more request after a long time step. 200 still fits the single byte for the step.
  records.emplace_back(200, quic::encode_nack(7, 9, whole));  // after the cache let them go
  put("quic_datagrams", "aged_out", stepped(records));
}

// FLAC frames of a shared sound as the reference encoder writes them (no stream header):
// mono and stereo, 16 and 24 bits, a tone and silence.
void flac_seeds() {
  // One sound to encode: its name begins the seed's name, and channels and bits set both the
  // encoder and the size and loudness of the samples.
  struct Shape {
    const char* name;
    unsigned channels, bits;
    bool silent;
  };
  for (const Shape& shape : {Shape{"stereo16", 2, 16, false}, Shape{"stereo24", 2, 24, false},
                             Shape{"mono16", 1, 16, false}, Shape{"silence", 2, 16, true}}) {
    constexpr unsigned kBlock = 960;
    // Enough interleaved samples for two blocks: 3840 values for stereo and 1920 for mono.
    std::vector<int32_t> pcm(size_t(kBlock) * 2 * shape.channels);
    // The largest sample at the given width: 32767 for 16 bits and 8388607 for 24. The tone below
    // runs at half of it, which leaves it far from clipping.
    const double full = double((int64_t(1) << (shape.bits - 1)) - 1);
    // The sine runs over the interleaved values, so left and right take neighbouring points of the
    // curve and are close but not equal. That gives the encoder two related channels to work with.
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = shape.silent ? 0 : int32_t(std::lround(full * 0.5 * std::sin(double(i) * 0.05)));
    std::vector<Bytes> frames;
    // The settings have to be made before the stream is initialized, since the encoder does not
    // accept them afterwards.
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, shape.channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, shape.bits);
    FLAC__stream_encoder_set_sample_rate(enc, 48000);
    FLAC__stream_encoder_set_blocksize(enc, kBlock);
    FLAC__stream_encoder_set_compression_level(enc, 5);
    // The library also calls this for the stream header and metadata, with samples at 0. Those
    // calls are skipped, so that only audio frames are kept. The lambda captures nothing, as it
    // must convert to a C function pointer; the list of frames comes in through the last argument
    // instead.
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                    uint32_t, void* out) -> FLAC__StreamEncoderWriteStatus {
      if (samples > 0) static_cast<std::vector<Bytes>*>(out)->emplace_back(buffer, buffer + bytes);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    if (FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &frames) ==
        FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      // The library counts samples for one channel, so the number of values is divided by the
      // channels: 3840 values in stereo are 1920 samples.
      FLAC__stream_encoder_process_interleaved(enc, pcm.data(), uint32_t(pcm.size() / shape.channels));
      // The end of the sound may still be inside the encoder at this point, and finish pushes it
      // out. Without it the last frame could be missing from frames.
      FLAC__stream_encoder_finish(enc);
    }
    // Outside the check, so the encoder is released whether or not it could be initialized.
    FLAC__stream_encoder_delete(enc);
    for (size_t i = 0; i < frames.size(); ++i)
      put("flac_frame", std::string(shape.name) + "_" + std::to_string(i), frames[i]);
  }
}

// A relay's move frames and the relay-choice service's answers.
void relay_frame_seeds() {
  // The domain comes from the policy header, so the addresses in these seeds change with it and a
  // check against that domain keeps meeting addresses that match.
  const std::string d(qv_engine::policy::SERVICE_DOMAIN);
  put("relay_frames", "move_ws",
      json{{"t", "move"}, {"epoch", 4}, {"relay", "r4"}, {"ws", "wss://r4." + d + "/session/ws"}}.dump());
  put("relay_frames", "move_media",
      json{{"t", "move"}, {"epoch", 5}, {"relay", "r-5"}, {"media", "wss://r5." + d + "/session/media"}}.dump());
  // Unlike the two moves above, the answer has no "t": the service's reply is known by where it
  // comes from, and its fields are read directly.
  put("relay_frames", "answer",
      json{{"epoch", 7}, {"relay", "eu-1"}, {"ws", "wss://eu-1." + d + "/session/ws"}, {"moved", true}}.dump());
  // Well-formed JSON with a "t" that is not "move", so the move reader also starts from a text
  // that is none of its own.
  put("relay_frames", "welcome",
      json{{"t", "welcome"},
           {"peer", 2},
           {"conn", 9},
           {"role", "musician"},
           {"host", 1},
           {"peers", json::array({{{"peer", 1}, {"uid", 10}}, {{"peer", 2}, {"uid", 11}}})}}
          .dump());
}

// Captions and server notices between members, the engine's output lines, and a small
// glossary of a language pack.
void tr_line_seeds() {
  namespace wire = qv_engine::translate::wire;
  // The caption's text has quotation marks in it, so the encoder has to escape them and the reader
  // has to undo that.
  put("tr_lines", "caption", wire::to_json(wire::Caption{3, "en", "hi \"you\"", true, 12}));
  put("tr_lines", "caption_tr", wire::to_json(wire::CaptionTr{1, "ru", "да", "quorvel"}));
  put("tr_lines", "want", wire::to_json(wire::Want{{"ru", "en"}}));
  put("tr_lines", "server", wire::to_json(wire::TrServer{true}));
  put("tr_lines", "hello", wire::to_json(wire::Hello{std::string(64, 'a'), 7, "0.4.12", 1}));
  put("tr_lines", "ready", std::string(R"({"event":"ready","version":"1.2"})"));
  put("tr_lines", "loaded", std::string(R"({"event":"loaded","models":["asr","vad"],"ms":12})"));
  put("tr_lines", "vad", std::string(R"({"event":"vad","p":[0.5,1],"end":320})"));
  put("tr_lines", "final", std::string(R"({"event":"final","id":4,"text":"x","ms":3})"));
  put("tr_lines", "partial", std::string(R"({"event":"partial","text":"he","chunk_ms":160})"));
  put("tr_lines", "mt", std::string(R"({"event":"mt","id":3,"hyps":["a","b"]})"));
  put("tr_lines", "error",
      std::string(R"({"event":"error","id":2,"code":"model_checksum","message":"asr/x.onnx"})"));
  // In a raw literal both backslashes of \\b stay, and JSON reads them as one, so the pattern the
  // glossary gets is \b. Terms appear both as objects with named fields and as arrays by position,
  // where null fills an unused place; a change to one form leaves the other to be tested.
  put("tr_lines", "glossary", std::string(R"({"version": 3, "en_ru": {"terms": [
      {"rx": "\\bsnares?\\b", "lemma": "малый барабан", "forms": {"sing/nomn": "b"},
       "wrong": {"западней": [["plur", "gent", "femn"]]}},
      ["\\btakes?\\b", null, " (it|the)\\b", null, "дубль", "masc", {}, {}],
      {"rx": "y", "to": "z", "after": " a"}]},
    "ru_en": {"slang": [["\\bНе парься\\b", "ok"]], "terms": [["\\bбочк\\w*", "kick"]]}})"));
}

// The service's answers behind chat, files, contacts, the door and translation access.
void service_answer_seeds() {
  const json user{{"uid", 7}, {"name", "Ann"}, {"handle", "ann"}};
  put("service_answers", "chat",
      json{{"messages", json::array({{{"id", 5},
                                      {"uid", 7},
                                      {"name", "Ann"},
                                      {"text", "hi"},
                                      {"at", "2026-12-16T20:00:00Z"},
                                      {"file", {{"fid", "f1"}, {"name", "take.wav"}, {"size", 1000}}}}})},
           {"more", false}}
          .dump());
  // The offset 4096 appears as a number and again inside the message text, so a reader of either
  // one has something to find.
  put("service_answers", "resume", json{{"file", {{"received", 4096}}}, {"message", "at 4096"}}.dump());
  put("service_answers", "contacts",
      json{{"contacts", json::array({user})}, {"blocked", json::array({user})}}.dump());
  put("service_answers", "inbox",
      json{{"contact_requests", json::array({{{"id", 3}, {"from", user}}})},
           {"reminders", json::array({{{"sid", "AbCdEfGhIjKlMnOpQrSt_-"}, {"title", "Jam"}}})}}
          .dump());
  put("service_answers", "privacy", json{{"invites", "contacts"}, {"search", true}}.dump());
  put("service_answers", "door",
      json{{"op", "door_open"},
           {"title", "Open jam"},
           {"langs", {"en", "ru"}},
           {"tags", {"rock"}},
           {"clip", {{"url", "https://x/clip.mp4"}, {"types", {"video/mp4"}}}}}
          .dump());
  put("service_answers", "tr_access", json{{"allowed", true}, {"minutes", 30}}.dump());
  // A header line and not JSON. The range counts both ends, so bytes 0-99 are the first 100 of
  // 1000.
  put("service_answers", "content_range", std::string("Content-Range: bytes 0-99/1000"));
}

// The DAW plug-in's playout report.
void plugin_playout_seeds() {
  put("plugin_playout", "fresh",
      json{{"sid", "AbCdEfGhIjKlMnOpQrSt_-"}, {"ts", 1'800'000'000'500}, {"delayMs", 42.5}}.dump());
  put("plugin_playout", "stale", json{{"sid", "AbCdEfGhIjKlMnOpQrSt_-"}, {"ts", 1}, {"delayMs", 1}}.dump());
}

// The relay's control messages a session reads, one by one and as runs.
void session_control_seeds() {
  // The three members carry different sets of fields on purpose. The third has no role and no
  // conn, so a reader must cope with missing ones, and two raised hands have places 1 and 2, which
  // gives an order to keep.
  const json peers = json::array({{{"peer", 1},
                                   {"uid", 10},
                                   {"name", "Ann"},
                                   {"role", "owner"},
                                   {"host", true},
                                   {"conn", 5},
                                   {"talk", true},
                                   {"ver", "1.4.2"}},
                                  {{"peer", 2},
                                   {"uid", 11},
                                   {"name", "Bo"},
                                   {"role", "musician"},
                                   {"conn", 6},
                                   {"hand", true},
                                   {"handPos", 1},
                                   {"rec", true},
                                   {"muted", false}},
                                  {{"peer", 3}, {"uid", 12}, {"name", "Cy"}, {"hand", true}, {"handPos", 2}}});
  // Used twice: inside the welcome and as a message of its own, so both places read the same
  // values.
  const json b2b{{"t", "b2b"}, {"on", true},   {"a", 1},          {"b", 2},      {"air", 1},
                 {"to", 2},    {"in_ms", 500}, {"fade_ms", 4000}, {"done_ms", 0}};
  const json welcome{{"t", "welcome"},
                     {"peer", 2},
                     {"conn", 6},
                     {"role", "musician"},
                     {"talk", true},
                     {"hostLock", true},
                     {"minApp", "1.2.0"},
                     {"lock", {"screen"}},
                     {"host", 1},
                     {"peers", peers},
                     {"b2b", b2b},
                     {"screen", {{"on", true}, {"w", 1920}, {"h", 1080}, {"label", "Desk"}}},
                     {"control", 0},
                     {"muteAll", false},
                     {"soundPolicy", "everyone"},
                     {"watchers", 3},
                     {"sounds", json::array({{{"peer", 1}, {"name", "Ann"}, {"label", "Synth"}}})}};
  const std::vector<std::pair<std::string, json>> one = {
      {"welcome", welcome},
      {"peers", {{"t", "peers"}, {"peers", peers}}},
      {"host", {{"t", "host"}, {"peer", 2}, {"name", "Bo"}}},
      {"host_policy", {{"t", "host_policy"}, {"lock", false}}},
      {"host_ask", {{"t", "host_ask"}, {"peer", 3}, {"uid", 12}, {"name", "Cy"}}},
      {"host_ask_sent", {{"t", "host_ask_sent"}, {"to", 1}}},
      {"hand", {{"t", "hand"}, {"peer", 3}, {"uid", 12}, {"name", "Cy"}}},
      {"speak", {{"t", "speak"}, {"allow", true}, {"by", "Ann"}}},
      {"mute_all", {{"t", "mute_all"}, {"on", true}, {"by", "Ann"}}},
      {"control", {{"t", "control"}, {"peer", 0}, {"name", "Bo"}, {"reason", "esc"}}},
      {"cursor", {{"t", "cursor"}, {"x", 400}, {"y", 300}}},
      {"control_request", {{"t", "control_request"}, {"peer", 2}, {"name", "Bo"}}},
      {"control_request_sent", {{"t", "control_request_sent"}, {"ttl", 30}}},
      {"control_request_ended", {{"t", "control_request_ended"}, {"reason", "screen_off"}}},
      {"rx_stats",
       {{"t", "rx_stats"},
        {"peer", 2},
        {"vx", 0},
        {"vy", 0},
        {"vw", 10000},
        {"vh", 10000},
        {"lateMs", 12.5},
        {"lost", 3},
        {"kbps", 2400},
        {"needW", 1280},
        {"rf", 1},
        {"fec", 1}}},
      {"b2b", b2b},
  };
  // Collects the same messages in one array, beginning with the welcome. A single input can then
  // take a session through all of them in turn, with the state left by one message present when
  // the next is read.
  json run = json::array();
  for (const auto& [name, m] : one) {
    put("session_control", name, m.dump());
    run.push_back(m);
  }
  put("session_control", "run", run.dump());
  // The welcome gives this member the number 2, so the first control message hands control to the
  // receiver itself. The next takes it back with peer 0, and the last leaves the session without a
  // host; no member in the list has the number 0.
  put("session_control", "handover",
      json::array({welcome,
                   {{"t", "control"}, {"peer", 2}, {"name", "Bo"}},
                   {{"t", "control"}, {"peer", 0}, {"reason", "given_back"}},
                   {{"t", "host"}, {"peer", 0}}})
          .dump());
}

// The relay's own texts and members' texts as it forwards them (stamped with the sender).
void relay_form_seeds() {
  const std::string d(qv_engine::policy::SERVICE_DOMAIN);
  const json sender{{"peer", 2}, {"uid", 102}, {"name", "Bea"}};
  const json own[] = {
      {{"t", "peers"}, {"peers", json::array({{{"peer", 1}, {"uid", 101}, {"name", "Ann"}}})}},
      {{"t", "host"}, {"peer", 1}, {"name", "Ann"}},
      {{"t", "control"}, {"peer", 2}, {"name", "Bea"}, {"reason", "given_back"}},
      {{"t", "speak"}, {"by", "Ann"}, {"allow", true}},
      {{"t", "error"}, {"code", "host_locked"}, {"msg", "no"}, {"lock", "screen"}},
      {{"t", "move"}, {"epoch", 3}, {"relay", "r3"}, {"ws", "wss://r3." + d + "/session/ws"}},
  };
  // The number goes up only at the second put, so own_3 and forwarded_3 are the same message
  // without and with a sender.
  int n = 0;
  for (const json& m : own) {
    put("relay_forms", "own_" + std::to_string(n), m.dump());
    json forwarded = m;
    // update overwrites fields that already exist and adds the others. The relay's host message
    // with peer 1 and "Ann" becomes peer 2 and "Bea" with a uid of 102, just as a member's
    // imitation of it would look after forwarding.
    forwarded.update(sender);
    put("relay_forms", "forwarded_" + std::to_string(n++), forwarded.dump());
  }
  // An ordinary message between members, which has no relay form to be compared with, so it is
  // written only with its sender.
  json point{{"t", "point"}, {"x", 10}, {"y", 20}, {"tag", "1.2"}};
  point.update(sender);
  put("relay_forms", "point", point.dump());
}

// The relay's texts as the link meets them first.
void relay_text_seeds() {
  const std::string d(qv_engine::policy::SERVICE_DOMAIN);
  put("relay_text", "welcome",
      json{{"t", "welcome"},
           {"peer", 2},
           {"conn", 2},
           {"role", "musician"},
           {"host", 1},
           {"peers", json::array({{{"peer", 1}, {"uid", 101}, {"name", "Ann"}, {"host", true}}})}}
          .dump());
  put("relay_text", "move",
      json{{"t", "move"}, {"epoch", 3}, {"relay", "r3"}, {"ws", "wss://r3." + d + "/session/ws"}}.dump());
  put("relay_text", "pong", R"({"t":"pong","ts":1234.5})");
  put("relay_text", "control", R"({"t":"control","peer":2,"name":"Bea","reason":"granted"})");
  put("relay_text", "forwarded", R"({"t":"point","x":1,"y":2,"peer":2,"uid":102,"name":"Bea"})");
  // Ends right after the colon, so it is not complete JSON. It gives the reader a text that fails
  // to parse.
  put("relay_text", "not_json", "{\"t\":");
}

// The pairing answers, the compatibility notice, a created session and a token answer.
void signin_answer_seeds() {
  const std::string d(qv_engine::policy::SERVICE_DOMAIN);
  put("signin_answers", "pair_start",
      json{{"verify_url", "https://" + d + "/pair"},
           {"user_code", "ABCD-1234"},
           {"device_code", "dc-1"},
           {"interval", 5},
           {"expires_in", 600}}
          .dump());
  // Holds a token and a refused status together, so one input reaches the readers of both
  // outcomes.
  put("signin_answers", "pair_poll",
      json{{"device_token", "tok.en-1"}, {"user", {{"name", "Ada"}, {"handle", "ada"}}}, {"status", "denied"}}
          .dump());
  put("signin_answers", "compat", R"({"notes":"Update soon","app_min":"0.4.0","plugin_min":"1.2.3"})");
  put("signin_answers", "created",
      json{{"session",
            {{"sid", "ABCDEFGHIJKLMNOPQRSTUV"},
             {"title", "Jam"},
             {"role", "owner"},
             {"invite_url", "https://" + d + "/s/ABCDEFGHIJKLMNOPQRSTUV"}}}}
          .dump());
  // The main address is on r2, and the list names r3 as a further relay, so both the single
  // address and the list are read from one answer.
  put("signin_answers", "token",
      json{{"token", "rt1.abc"},
           {"ws", "wss://r2." + d + "/session/media"},
           {"relay", "r2"},
           {"relays", json::array({{{"relay", "r3"}, {"ws", "wss://r3." + d + "/session/media"}}})},
           {"relay_epoch", 4},
           {"exp", 1700000000},
           {"open_door", true},
           {"ready", true},
           {"allowed", {{"screen", true}, {"control", false}}},
           {"e2e", "required"},
           {"e2e_ticket", "tk-1"},
           {"e2e_statement", "st-1"}}
          .dump());
}

// Crop records in front of a picture: one inside the picture, one reaching outside it.
void screen_crop_seeds() {
  // Builds a 16-byte record, four fixed bytes and six 16-bit numbers with the low byte first, and
  // puts five picture bytes after it. The numbers are x, y, width and height of the area, then the
  // width and height of the picture.
  auto crop = [](std::array<uint16_t, 6> v) {
    Bytes b{'Q', 'V', 'C', 0x01};
    for (uint16_t x : v) {
      b.push_back(uint8_t(x));
      b.push_back(uint8_t(x >> 8));
    }
    b.insert(b.end(), {0, 0, 0, 1, 0x67});
    return b;
  };
  // The area ends at 10 + 640 = 650 of 1920 across and at 20 + 360 = 380 of 1080 down, so it lies
  // inside.
  put("screen_crop", "inside", crop({10, 20, 640, 360, 1920, 1080}));
  // Only the left edge makes this one wrong: 1900 + 640 = 2540 is beyond the width of 1920, while
  // the height fits.
  put("screen_crop", "outside", crop({1900, 0, 640, 360, 1920, 1080}));
}

// Record heads as voice_rx and sound_frames read them.
void put_head(Bytes& out, std::initializer_list<std::pair<uint64_t, int>> fields, const Bytes& payload) {
  // Each field is a value and its size in bytes, written low byte first: {300, 2} gives 2C 01. The
  // size may be at most 8, since a larger shift of a 64-bit value is undefined.
  for (const auto& [v, bytes] : fields)
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  // The payload's length always takes two bytes and follows the fields, so payloads must be below
  // 65536 bytes.
  out.push_back(uint8_t(payload.size()));
  out.push_back(uint8_t(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Two members talking: real Opus packets in order, one lost, one late, one repeated.
void voice_rx_seeds() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) return;
  std::vector<Bytes> packets;
  std::vector<float> pcm(960);
  // Twelve packets of 960 samples, 20 ms each at 48,000 per second. The phase counts on from f *
  // 960, so the tone runs through from one packet to the next without a jump.
  for (int f = 0; f < 12; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * float(std::sin(double(f * 960 + int(i)) * 0.03));
    // 400 bytes is room for the encoder and not the packet's size; n is the real size and the rest
    // is cut off. A negative n is an error, and that packet is left out.
    Bytes p(400);
    const int n = opus_encode_float(enc, pcm.data(), 960, p.data(), int(p.size()));
    if (n > 0) packets.emplace_back(p.begin(), p.begin() + n);
  }
  opus_encoder_destroy(enc);
  Bytes in{0};
  // The order holds the cases: 4 comes before 3, 5 comes twice and 8 never comes. The loop stops
  // at the first number for which no packet was made.
  const uint32_t order[] = {0, 1, 2, 4, 3, 5, 5, 6, 7, 9, 10, 11};
  for (size_t k = 0; k < std::size(order) && order[k] < packets.size(); ++k) {
    const uint32_t seq = order[k];
    // Both talkers send the same packet, with their own number and time. The time grows by 20,000
    // for each sequence number and is 7 later for the second talker: packet 3 of talker 1 has
    // 60,007.
    for (uint64_t peer : {0, 1})
      put_head(in, {{peer, 1}, {k % 2, 1}, {seq, 4}, {uint64_t(seq) * 20'000 + peer * 7, 8}, {20, 2}},
               packets[seq]);
  }
  put("voice_rx", "two_talkers", in);
  // The leading byte is 1 here and 0 in the first seed. Sequence and time are at the largest
  // values of 32 and 64 bits, so adding one to either wraps to zero.
  Bytes short_mode{1};
  put_head(short_mode, {{0, 1}, {1, 1}, {0xFFFFFFFF, 4}, {~uint64_t(0), 8}, {0, 2}},
           packets.empty() ? Bytes{} : packets[0]);
  put("voice_rx", "wrapping", short_mode);
}

// A shared sound: relay header, audio frame header and a PCM or Opus payload, frame
// after frame, with a tick after each.
void sound_frame_seeds() {
  using namespace qv_engine::daw;
  Bytes in;
  for (uint32_t seq = 0; seq < 6; ++seq) {
    AudioFrameHeader header;
    header.codec = 0;
    header.seq = seq;
    // The position moves on by one frame's length with each sequence number, so the six frames
    // follow each other without a gap.
    header.position = uint64_t(seq) * kFrames;
    // Three parts in a row: the relay's header, left as zeros, the audio header and the samples.
    // The unqualified kHeaderBytes is the one from the daw namespace; the relay's has its
    // namespace written out, and mixing them up would shift the payload.
    Bytes message(qv_engine::proto::kHeaderBytes + kHeaderBytes + kSamples * 2);
    header.write_to(message.data() + qv_engine::proto::kHeaderBytes);
    for (size_t i = qv_engine::proto::kHeaderBytes + kHeaderBytes; i < message.size(); ++i)
      message[i] = uint8_t(i * 7);
    put_head(in, {{0, 1}, {1, 1}, {20, 2}}, message);
  }
  put("sound_frames", "pcm", in);
  AudioFrameHeader opus;
  opus.codec = 2;
  // One payload byte after the two headers, so message.back() below is exactly that byte and does
  // not touch a header.
  Bytes message(qv_engine::proto::kHeaderBytes + kHeaderBytes + 1, 0);
  opus.write_to(message.data() + qv_engine::proto::kHeaderBytes);
  message.back() = 0xFC;
  Bytes one;
  put_head(one, {{1, 1}, {1 | 4, 1}, {20, 2}}, message);
  put("sound_frames", "opus", one);
}

// Second starts' command lines: the program path, then switches and a join link.
void single_arg_seeds() {
  using namespace std::string_literals;
  // Arguments are divided by zero bytes. The s suffix keeps the whole literal; without it the text
  // would end at the first zero and only the program's path would be left.
  put("single_args", "join", "/usr/bin/quorvel-session\0quorvel-session://join/AbCdEfGhIjKlMnOpQrSt_-"s);
  // Two zeros in a row make an empty argument between the switch and the last one, so the reader
  // has to handle an argument of no length.
  put("single_args", "post_update", "/opt/q/bin/app\0--post-update\0\0x"s);
  put("single_args", "alone", "/usr/bin/quorvel-session"s);
}

// Pins files: two pins, a pin at time 0, and a file the reader refuses whole.
void local_pin_seeds() {
  put("local_pins", "two", R"({"AbCdEfGhIjKlMnOpQrSt_-":1700000000,"ZyXwVuTsRqPoNmLkJiHg01":1690000000})");
  put("local_pins", "zero", R"({"FuzzPinnedSession00022":0})");
  // The name is one that the first seed uses as well, so the negative time is the only thing that
  // sets this file apart.
  put("local_pins", "refused", R"({"AbCdEfGhIjKlMnOpQrSt_-":-1})");
  put("local_pins", "empty", "{}");
}

// A host's screen announcements and a viewer's report.
void media_note_seeds() {
  put("media_notes", "screen",
      R"({"t":"screen","on":true,"w":1920,"h":1080,"label":"Desk","os":"linux","daw":"Live","paused":"dark","peer":1})");
  put("media_notes", "screen_off", R"({"t":"screen","on":false,"paused":"stopped","peer":1})");
  put("media_notes", "rx_stats",
      R"({"t":"rx_stats","peer":2,"lateMs":12.5,"lost":3,"kbps":900,"frames":30,"needW":1280,"needH":720,"rf":1,"fec":1,"vx":0.1,"vy":0.2,"vw":0.5,"vh":0.5})");
}

// A plug-in's request lines, join links and rejoin records.
void app_read_seeds() {
  put("app_reads", "state",
      R"({"secret":"00ff","op":"state","sid":"AbCdEfGhIjKlMnOpQrSt_-","e2e":2,"client":{"ver":"1.2.0","mode":"send"}})");
  // The two spaces in front are part of the seed, so the reader meets a line that does not begin
  // with its brace.
  put("app_reads", "transport",
      R"(  {"secret":"00ff","op":"transport","bpm":120.5,"ppq":33.25,"playing":true,"loop":false,"num":7,"den":8})");
  // Ends in two slashes, so the reader has to find where the session's id stops.
  put("app_reads", "join_link", "quorvel-session://join/AbCdEfGhIjKlMnOpQrSt_-//");
  put("app_reads", "rejoin", R"({"share":true,"sid":"AbCdEfGhIjKlMnOpQrSt_-","title":"Set","ts":1699999990000})");
}

// What the relay tells the DAW link: its welcome, then roster, codec and host messages.
void dawlink_control_seeds() {
  const json peers = json::array(
      {{{"peer", 1}, {"uid", 10}, {"name", "Ann"}, {"host", true}}, {{"peer", 2}, {"uid", 11}, {"name", "Bo"}}});
  const json welcome{
      {"sid", "AbCdEfGhIjKlMnOpQrSt_-"}, {"host", 1}, {"codec", {{"label", "Live set"}}}, {"peers", peers}};
  const json codec{{"t", "codec"}, {"label", "Mix bus"}};
  // Has no uid, as the relay's own message. The forwarded one at the end has the same host text
  // with uid 11 added, and that field is the only difference between them.
  const json host{{"t", "host"}, {"peer", 2}, {"name", "Bo"}};
  put("dawlink_control", "welcome", welcome.dump());
  put("dawlink_control", "peers", json{{"t", "peers"}, {"peers", peers}}.dump());
  put("dawlink_control", "codec", codec.dump());
  put("dawlink_control", "host", host.dump());
  // The welcome comes first, so the host and roster messages after it change a state that is
  // already filled. It has no "t" of its own, unlike the others in the run.
  put("dawlink_control", "run", json::array({welcome, codec, host, {{"t", "peers"}, {"peers", peers}}}).dump());
  // A member's host text as the relay forwards it, with its sender.
  put("dawlink_control", "forwarded_host",
      json::array({welcome, {{"t", "host"}, {"peer", 2}, {"name", "Bo"}, {"uid", 11}}}).dump());
}

// A watching plug-in's request, proof, hello and frame reports.
void watch_line_seeds() {
  put("watch_lines", "request", R"({"secret":"00ff","op":"e2e_watch","np":"00112233445566778899AABBCCDDEEFF"})");
  put("watch_lines", "proof", R"({"mac":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"})");
  put("watch_lines", "hello", R"({"t":"hello","mode":"send","sid":"AbCdEfGhIjKlMnOpQrSt_-"})");
  // The second entry has "zz", which is neither hex nor as long as the first entry's 32 digits, so
  // one list mixes an entry in good form with a broken one.
  put("watch_lines", "tx", R"({"t":"tx","f":[[33554433,7,"00112233445566778899aabbccddeeff"],[1,2,"zz"]]})");
  // The counter is the largest 64-bit unsigned number. A reader that went through a double would
  // round it up to a value that no longer fits.
  put("watch_lines", "rx",
      R"({"t":"rx","f":[[33554433,18446744073709551615,"ffeeddccbbaa99887766554433221100"]]})");
}

// The application's own files, as its writers leave them.
void app_file_seeds() {
  // The same object is written twice, first untouched and then with a few fields changed, so
  // fields not set below keep their defaults in the second file.
  qv_app::core::Settings settings = qv_app::core::Settings::defaults();
  put("settings_file", "defaults", qv_app::core::settings_file_text(settings));
  settings.cid = "AbCdEfGhIjKlMnOpQrStUvWxYz";
  settings.daw_volume = 0.7f;
  settings.talk_duck_db = 12;
  settings.veil = {"Mail", "Chat \u00e9"};
  put("settings_file", "edited", qv_app::core::settings_file_text(settings));
  put("settings_file", "quality_object", R"({"quality":{"High":null},"mic":"USB"})");
  // 1e300 fits a double but is far beyond a float, whose largest value is about 3.4e38. It tests
  // the step where the parsed number is narrowed.
  put("settings_file", "volume_beyond_float", R"({"daw_volume":1e300,"ptt":true})");

  put("secret_records", "token",
      qv_app::core::device_token_text(qv_app::core::DeviceToken{"dt_0123", "Ann", "ann"}));
  qv_app::core::e2e_key::DeviceSecret key;
  // Seed and id get different patterns, one rising by 7 and one falling from 200, so a reader that
  // swapped them would give a different record.
  for (size_t i = 0; i < key.seed.size(); ++i) key.seed[i] = uint8_t(i * 7);
  for (size_t i = 0; i < key.id.size(); ++i) key.id[i] = uint8_t(200 - i);
  put("secret_records", "device_key", qv_app::core::e2e_key::device_key_text(key));
  // The two records are already JSON text and are stored as strings, so the quotation marks inside
  // them are escaped and a reader has to parse twice: the file first, then the item.
  put("secret_records", "keychain_file",
      json{{"device-token", qv_app::core::device_token_text(qv_app::core::DeviceToken{"dt_0123", "Ann", "ann"})},
           {"e2e-device-key", qv_app::core::e2e_key::device_key_text(key)}}
          .dump());

  qv_app::translate::TrSettings tr;
  put("tr_settings", "defaults", qv_app::translate::settings_text(tr));
  tr.mode = "voice";
  tr.voice_gain = 0.8f;
  tr.quality = "server";
  put("tr_settings", "voice", qv_app::translate::settings_text(tr));
  put("tr_settings", "gain_beyond_float", R"({"mode":"voice","voice_gain":-1e39})");

  put("perm_state", "asked", R"({"asked":{"screen":"run-1","control":"run-2"},"intro":true,"kept":[1,2]})");
  put("perm_state", "empty", "{}");
  // Nested far deeper than the readers take, beyond the default input size, so that every
  // run tries one such file.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // 100,000 brackets open and as many close, so the file is valid JSON and only its depth can be a
  // reason to refuse it. A reader that called itself for each level could run out of stack.
  put("perm_state", "deep", R"({"asked":{"camera":"1"},"deep":)" + deep + "}");

  put("pack_floors", "floor", qv_app::update::langpack::floor_text("translate-en-ru", 7));
  // The floor belongs to a different pack as well as this one, and 4294967295 is the largest
  // 32-bit unsigned number, so adding one to it would wrap.
  put("pack_floors", "other_pack", R"({"translate-en-de":3,"translate-en-ru":4294967295})");
}

// The updater's records and the room's crash breadcrumb, written by their own writers.
void record_file_seeds() {
  namespace install = qv_update::install;
  const fs::path scratch = root / ".scratch";
  fs::create_directories(scratch);
  const auto read_back = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Only state has to be a place that can be written, since the record itself goes there. The
  // other paths are just text in the record.
  install::Pending pending{.layout = {.install = "/opt/quorvel",
                                      .staging = "/var/tmp/quorvel-new",
                                      .backup = "/var/tmp/quorvel-old",
                                      .state = scratch / "update-pending.json"},
                           .new_version = "0.5.0",
                           .old_version = "0.4.12",
                           .phase = install::Phase::kSwapped,
                           .exe_rel = "bin/QuorvelSession"};
  // The seed is made only if the writer reports success, so a failed write does not leave an empty
  // file in the corpus.
  if (install::write_pending(pending)) put("install_records", "pending", read_back(pending.layout.state));
  install::Memory memory{.highest = "0.5.0", .bad = {"0.4.99"}};
  if (memory.save(scratch / "update-memory.json"))
    put("install_records", "memory", read_back(scratch / "update-memory.json"));

  qv_e2e::guard::Breadcrumb crumb(scratch / "e2e-breadcrumb.json");
  const Bytes commit{1, 2, 3, 4};
  // The file is read after enter, with no step for leaving in between, so it has the form a
  // process would leave if it ended while in the room.
  crumb.enter("AbCdEfGhIjKlMnOpQrSt_-", 42, 3, commit);
  put("e2e_breadcrumb", "left_over", read_back(crumb.path()));
  fs::remove_all(scratch);
}

}  // namespace

// Needs exactly one argument and ends with 2 otherwise, before anything is written. A new group
// must be added to the calls below, or its seeds are never made.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // Must come before the first group. With an empty root, put would write the target folders into
  // the current directory.
  root = argv[1];
  proto_seeds();
  sframe_seeds();
  video_seeds();
  json_seeds();
  vt_seeds();
  mls_seeds();
  e2e_record_seeds();
  daw_seeds();
  mls_group_seeds();
  service_record_seeds();
  page_arg_seeds();
  ds_seeds();
  rec_seeds();
  quic_seeds();
  quic_datagram_seeds();
  flac_seeds();
  relay_frame_seeds();
  tr_line_seeds();
  service_answer_seeds();
  plugin_playout_seeds();
  session_control_seeds();
  dawlink_control_seeds();
  relay_form_seeds();
  single_arg_seeds();
  local_pin_seeds();
  app_read_seeds();
  media_note_seeds();
  watch_line_seeds();
  app_file_seeds();
  record_file_seeds();
  relay_text_seeds();
  signin_answer_seeds();
  screen_crop_seeds();
  voice_rx_seeds();
  sound_frame_seeds();
  return 0;
}
