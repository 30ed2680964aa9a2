#include "vt/load.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "base/clock.hpp"
#include "vt/engine.hpp"
#include "vt/failure.hpp"
#include "vt/network.hpp"
#include "vt/sha256.hpp"

namespace vt {

using nlohmann::json;

namespace {

// A refusal with its own code ("bad_path", "model_missing", "model_checksum",
// "bad_request"); any other failure of a load is a "model_error".
struct Refusal {
  std::string code, message;
};

// Larger files cannot be networks the runtime accepts (its model format stops at 2 GiB);
// refusing them early keeps a wrong pack from making the engine read without bound.
constexpr uint64_t kMaxFileBytes = uint64_t(2) << 30;

using Manifest = std::map<std::string, std::string>;

// The file's bytes and their digest, read once: the bytes hashed are the bytes used.
// Nothing when the file cannot be read (or is too large to be a model).
std::optional<std::pair<std::vector<uint8_t>, std::string>> readHashed(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(st.st_size));
  std::vector<uint8_t> buf(1 << 20);
  detail::Sha256 sha;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n == 0) break;
    if (bytes.size() + n > kMaxFileBytes) return std::nullopt;  // grew while we read
    sha.update(std::span<const uint8_t>(buf.data(), n));
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
  }
  if (std::ferror(f.get())) return std::nullopt;
  return std::make_pair(std::move(bytes), sha.hex());
}

// Checks one pack-relative file against the manifest and gives its verified bytes.
std::vector<uint8_t> checkFile(const Engine& e, const Manifest& manifest, const std::string& rel) {
  const auto it = manifest.find(rel);
  if (it == manifest.end()) throw Refusal{"model_missing", rel + " is not in the pack manifest"};
  auto read = readHashed(e.pack + "/" + rel);
  if (!read || read->second != it->second) throw Refusal{"model_checksum", rel};
  return std::move(read->first);
}

ModelFiles checkFolder(const Engine& e, const Manifest& manifest, const std::string& folder,
                       std::initializer_list<const char*> names) {
  ModelFiles files;
  for (const char* name : names) files[name] = checkFile(e, manifest, folder + "/" + name);
  return files;
}

const ort::Env& env(const Engine& e) {
  if (!e.env) throw Failure(e.envError);
  return *e.env;
}

// A model key's value as text; a value of another type raises the reader's own error.
std::string modelPath(const json& cmd, const char* key) {
  const std::string value = cmd.at(key).get<std::string>();
  if (!safeRel(value)) throw Refusal{"bad_path", value};
  return value;
}

Manifest readManifest(const json& cmd) {
  Manifest manifest;
  const json files = cmd.value("files", json::array());
  if (!files.is_array()) throw Refusal{"bad_request", "files"};
  for (const json& entry : files) {
    if (!entry.is_object()) throw Refusal{"bad_request", "files"};
    std::string path, digest;
    try {
      path = entry.value("path", std::string());
      digest = entry.value("sha256", std::string());
    } catch (const json::exception& ex) {
      throw Refusal{"bad_request", ex.what()};
    }
    if (!safeRel(path) || digest.size() != 64) throw Refusal{"bad_path", path};
    manifest[path] = digest;
  }
  return manifest;
}

}  // namespace

bool safeRel(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string_view part =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

void handleLoad(Engine& e, const json& cmd) {
  const int64_t startUs = qv_base::SystemClock::instance().now_us();
  const json id = cmd.contains("id") ? cmd["id"] : json(nullptr);
  json models = json::array();
  // Speech detection is installed last: its "vad" events make the application open
  // streams, which must find the streaming recogniser of the same load already in place.
  std::unique_ptr<Vad> newVad;
  auto installVad = [&] {
    if (!newVad) return;
    std::unique_ptr<Vad> old;
    {
      std::lock_guard lock(e.vadMu);
      old = std::exchange(e.vad, std::move(newVad));
      e.hasVad = true;
    }
  };
  bool streamStage = false;
  try {
    const Manifest manifest = readManifest(cmd);

    if (cmd.contains("vad")) {
      const std::string rel = modelPath(cmd, "vad");
      const std::vector<uint8_t> bytes = checkFile(e, manifest, rel);
      newVad = std::make_unique<Vad>(env(e), bytes);
      models.push_back("vad");
    }

    if (cmd.contains("asr")) {
      const std::string folder = modelPath(cmd, "asr");
      const ModelFiles files = checkFolder(
          e, manifest, folder, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
      auto fresh = std::make_unique<Asr>(env(e), files, e.threads);
      e.asr = std::move(fresh);
      e.hasAsr = true;
      models.push_back("asr");
    }

    if (cmd.contains("asr_stream")) {
      const std::string folder = modelPath(cmd, "asr_stream");
      const ModelFiles files = checkFolder(
          e, manifest, folder, {"encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "model.json"});
      streamStage = true;
      auto fresh = std::make_unique<StreamAsr>(env(e), files, e.threads);
      streamStage = false;
      std::unique_ptr<StreamAsr> old;
      {
        std::lock_guard lock(e.streamMu);
        old = std::exchange(e.stream, std::move(fresh));
        e.streaming = false;  // a running stream is not fed to the new recogniser
        e.hasStream = true;
      }
      models.push_back("asr_stream");
    }

    const json pairs = cmd.value("mt", json::object());
    if (!pairs.is_object()) throw Refusal{"bad_request", "mt"};
    for (const auto& [key, value] : pairs.items()) {  // nlohmann keeps keys in byte order
      const std::string folder = value.get<std::string>();
      if (!safeRel(folder) || (key != "en-ru" && key != "ru-en")) throw Refusal{"bad_path", folder};
      const ModelFiles files = checkFolder(
          e, manifest, folder, {"encoder.int8.onnx", "decoder.int8.onnx", "source.spm", "vocab.txt", "mt.json"});
      auto fresh = std::make_unique<Mt>(env(e), files, e.threads);
      e.mt[key] = std::move(fresh);
      models.push_back(key);
    }
  } catch (const Refusal& r) {
    installVad();
    error(id, r.code, r.message);
    return;
  } catch (const std::exception& ex) {
    installVad();
    error(id, "model_error", streamStage ? std::string("asr_stream: ") + ex.what() : std::string(ex.what()));
    return;
  }
  installVad();
  const int64_t ms = (qv_base::SystemClock::instance().now_us() - startUs) / 1000;
  emit(json{{"event", "loaded"}, {"id", id}, {"models", models}, {"ms", ms}});
}

}  // namespace vt
