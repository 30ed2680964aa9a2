#include "qv_update/install.hpp"

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/try.hpp"
#include "support/json/strict.hpp"
#include "support/json/write.hpp"

namespace qv_update::install {
namespace {

namespace fs = std::filesystem;
using qv_json::Fields;
using qv_json::JsonError;
using qv_json::Value;
using Ordered = nlohmann::ordered_json;

// Both records are a few hundred bytes; anything far larger is not one of them.
constexpr size_t kMaxRecordBytes = 1 << 20;

constexpr const char* kPhaseNames[] = {"Staged", "Swapped", "Confirmed", "RolledBack"};

InstallError fail(InstallError::Code code, std::string detail) {
  InstallError e;
  e.code = code;
  e.detail = std::move(detail);
  return e;
}
InstallError io(std::error_code ec) { return fail(InstallError::Code::kIo, ec.message()); }

std::expected<std::string, InstallError> read_record(const fs::path& path) {
  auto text = qv_base::read_small_file(path, kMaxRecordBytes);
  if (!text) return std::unexpected(io(text.error()));
  return std::move(*text);
}

std::expected<void, InstallError> replace(const fs::path& path, std::string_view bytes) {
  if (auto done = qv_base::replace_file(path, bytes); !done) return std::unexpected(io(done.error()));
  return {};
}

std::expected<Pending, JsonError> parse_pending(const std::string& text) {
  const Value doc = QV_TRY(qv_json::parse(text));
  const Fields f = QV_TRY(Fields::of(doc));
  Pending p;
  const Value* layout = QV_TRY(f.object("layout"));
  const Fields lf = QV_TRY(Fields::of(*layout));
  p.layout.install = QV_TRY(lf.text("install"));
  p.layout.staging = QV_TRY(lf.text("staging"));
  p.layout.backup = QV_TRY(lf.text("backup"));
  p.layout.state = QV_TRY(lf.text("state"));
  p.new_version = QV_TRY(f.text("new_version"));
  p.old_version = QV_TRY(f.text("old_version"));
  const std::string phase = QV_TRY(f.text("phase"));
  bool known = false;
  for (size_t i = 0; i < std::size(kPhaseNames); ++i) {
    if (phase == kPhaseNames[i]) {
      p.phase = Phase(i);
      known = true;
    }
  }
  if (!known) {
    JsonError e;
    e.code = JsonError::Code::kType;
    e.key = "phase";
    e.detail = "Staged, Swapped, Confirmed or RolledBack";
    return std::unexpected(std::move(e));
  }
  p.exe_rel = QV_TRY(f.text("exe_rel"));
  return p;
}

std::expected<Memory, JsonError> parse_memory(const std::string& text) {
  const Value doc = QV_TRY(qv_json::parse(text));
  const Fields f = QV_TRY(Fields::of(doc));
  Memory m;
  m.highest = QV_TRY(f.text("highest"));
  const Value* bad = QV_TRY(f.array("bad"));
  m.bad = QV_TRY(qv_json::texts_of(*bad, "bad"));
  return m;
}

}  // namespace

std::string InstallError::text() const {
  switch (code) {
    case Code::kIo: return "cannot read or write the record: " + detail;
    case Code::kFormat: return "not an install record: " + detail;
    case Code::kNotSwapped: return "the install is not waiting for confirmation (" + detail + ")";
  }
  return detail;
}

fs::path temp_path_for(const fs::path& path) { return qv_base::temp_path_for(path); }

std::expected<Pending, InstallError> read_pending(const fs::path& path) {
  const std::string text = QV_TRY(read_record(path));
  auto record = parse_pending(text);
  if (!record) return std::unexpected(fail(InstallError::Code::kFormat, record.error().text()));
  return std::move(*record);
}

std::expected<void, InstallError> write_pending(const Pending& record) {
  Ordered layout = Ordered::object();
  layout["install"] = record.layout.install.string();
  layout["staging"] = record.layout.staging.string();
  layout["backup"] = record.layout.backup.string();
  layout["state"] = record.layout.state.string();
  Ordered doc = Ordered::object();
  doc["layout"] = std::move(layout);
  doc["new_version"] = record.new_version;
  doc["old_version"] = record.old_version;
  doc["phase"] = kPhaseNames[size_t(record.phase)];
  doc["exe_rel"] = record.exe_rel.string();
  // Paths are bytes on Linux; replace what is not UTF-8 rather than fail to write.
  const std::string text = qv_json::dump_indented(doc, 2);
  return replace(record.layout.state, text);
}

std::expected<void, InstallError> confirm(const fs::path& path) {
  Pending record = QV_TRY(read_pending(path));
  if (record.phase != Phase::kSwapped)
    return std::unexpected(fail(InstallError::Code::kNotSwapped, kPhaseNames[size_t(record.phase)]));
  record.phase = Phase::kConfirmed;
  return write_pending(record);
}

std::expected<Memory, InstallError> Memory::read(const fs::path& path) {
  const std::string text = QV_TRY(read_record(path));
  auto memory = parse_memory(text);
  if (!memory) return std::unexpected(fail(InstallError::Code::kFormat, memory.error().text()));
  return std::move(*memory);
}

Memory Memory::load(const fs::path& path) { return read(path).value_or(Memory{}); }

std::expected<void, InstallError> Memory::save(const fs::path& path) const {
  Ordered doc = Ordered::object();
  doc["highest"] = highest;
  doc["bad"] = bad;
  return replace(path, qv_json::dump(doc));
}

}  // namespace qv_update::install
