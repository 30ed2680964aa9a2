#include "vt/network.hpp"

#include <string_view>

#include "vt/failure.hpp"

namespace vt {

const std::vector<uint8_t>& fileBytes(const ModelFiles& files, const std::string& name) {
  const auto it = files.find(name);
  if (it == files.end()) throw Failure(name + " was not supplied");
  return it->second;
}

std::vector<std::string> readLines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> out;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

ort::SessionOptions sessionOptions(int threads) {
  ort::SessionOptions o = ok(ort::SessionOptions::create());
  ok(o.set_intra_op_threads(threads >= 2 ? threads : 1));
  ok(o.set_inter_op_threads(1));
  ok(o.set_sequential());
  ok(o.set_optimization_all());
  ok(o.add_config_entry("session.intra_op.allow_spinning", "0"));
  ok(o.add_config_entry("session.inter_op.allow_spinning", "0"));
  return o;
}

ort::Session openNetwork(const ort::Env& env, std::span<const uint8_t> model, int threads) {
  const ort::SessionOptions o = sessionOptions(threads);
  return ok(ort::Session::from_bytes(env, model, o));
}

}  // namespace vt
