/*
 * Opens the onnxruntime library at run time and wraps its C function table in owning handles and
 * Result errors. load() has to succeed first: it publishes the table in g_api, and until then the
 * create and wrap functions return an error. A caller then makes an Env and SessionOptions, builds
 * a Session from model bytes, wraps buffers as Values, runs the session and reads the resulting
 * Values through typed spans. Outside load(), a returned status goes through check(), while each
 * handle carries a kind that picks the matching release entry.
 */
#include "support/ort/ort.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "support/ort/c_api.hpp"

#ifndef QV_ORT_LIBRARY
// With no slash in the name, dlopen() searches the system's library paths; a build may define
// another value.
#define QV_ORT_LIBRARY "libonnxruntime.so.1"
#endif

namespace ort {
namespace {

using namespace ort::c;

// Set once by load(); never cleared, because the runtime's threads may outlive any
// owner we could name, so the library stays mapped for the life of the process.
std::atomic<const OrtApi*> g_api{nullptr};
// This and g_cpu are plain pointers: load() writes them before the release store to g_api, so code
// that has seen a non-null api() may read them without the lock.
const OrtApiBase* g_base = nullptr;
OrtMemoryInfo* g_cpu = nullptr;  // CPU memory description for wrapped tensors
std::mutex g_load_mu;

// The acquire pairs with the release store at the end of load().
const OrtApi* api() { return g_api.load(std::memory_order_acquire); }

// Needs a loaded library, because entry() indexes the table without a null check. Callers test
// api() first or work on an object made after load().
template <class E>
typename E::Type fn() {
  return entry<E>(api());
}

// A new kind also needs a case in Release, whose default branch frees nothing.
enum Kind : int { kEnv = 1, kOptions, kSession, kValue, kShapeInfo };

// The kind must match the pointer's real type: the void* has lost it, and Release casts back on
// the kind alone.
detail::Handle own(void* p, Kind kind) { return detail::Handle(p, detail::Release{kind}); }

// Turns a status into an error and releases it; nullptr means success.
Result<void> check(OrtStatus* status) {
  if (status == nullptr) return {};
  // Code and message are read before the status is released, since the text belongs to it.
  Error e{int(fn<GetErrorCode>()(status)), fn<GetErrorMessage>()(status)};
  fn<ReleaseStatus>()(status);
  return std::unexpected(std::move(e));
}

// Errors raised by this wrapper itself carry code 0; check() passes on the runtime's own code.
Error not_loaded() { return Error{0, "onnxruntime is not loaded"}; }

// The tensor uses the caller's buffer in place, without a copy, so the buffer must outlive the
// returned Value.
template <class T>
Result<Value> wrap_typed(std::span<T> data, std::span<const int64_t> shape, ElementType type) {
  if (!api()) return std::unexpected(not_loaded());
  // The runtime reads as many elements as the shape names: they must be exactly the buffer.
  size_t count = 1;
  // Shape {2, 3} takes count from 1 to 2 to 6, so the buffer must hold 6 elements. An empty shape
  // is a scalar and needs 1; a zero dimension needs an empty buffer.
  for (int64_t d : shape) {
    // Dividing first catches overflow before the multiplication can wrap, and testing d > 0 keeps
    // a zero dimension out of the division.
    if (d < 0 || (d > 0 && count > SIZE_MAX / size_t(d))) return std::unexpected(Error{0, "bad tensor shape"});
    count *= size_t(d);
  }
  if (count != data.size()) return std::unexpected(Error{0, "tensor shape does not match its buffer"});
  OrtValue* out = nullptr;
  auto st = check(fn<CreateTensorWithDataAsOrtValue>()(g_cpu, data.data(), data.size_bytes(), shape.data(),
                                                       shape.size(), type, &out));
  if (!st) return std::unexpected(st.error());
  return Value::adopt(out);
}

}  // namespace

// Null is accepted because run() and run_into() may adopt output slots that a failed run left
// empty.
void detail::Release::operator()(void* p) const {
  if (p == nullptr || api() == nullptr) return;
  switch (kind) {
    case kEnv: fn<ReleaseEnv>()(static_cast<OrtEnv*>(p)); break;
    case kOptions: fn<ReleaseSessionOptions>()(static_cast<OrtSessionOptions*>(p)); break;
    case kSession: fn<ReleaseSession>()(static_cast<OrtSession*>(p)); break;
    case kValue: fn<ReleaseValue>()(static_cast<OrtValue*>(p)); break;
    case kShapeInfo: fn<ReleaseTensorTypeAndShapeInfo>()(static_cast<OrtTensorTypeAndShapeInfo*>(p)); break;
    default: break;
  }
}

// For a program in /opt/app/bin this tries that folder, then the private folder under
// /opt/app/lib, and otherwise falls back to the bare library name.
std::string default_library_path() {
  std::array<char, PATH_MAX> buf{};
  // readlink() adds no terminator, so the path is built from exactly n bytes; a failure gives -1
  // and leads to the fallback.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    const std::filesystem::path dir = std::filesystem::path(std::string(buf.data(), size_t(n))).parent_path();
    // Beside the program in a build folder; the installed package keeps it private under
    // lib/quorvel-session next to the bin folder.
    for (const std::filesystem::path& p :
         {dir / "libonnxruntime.so.1", dir.parent_path() / "lib/quorvel-session/libonnxruntime.so.1"}) {
      // With an error_code, a path that cannot be examined counts as absent instead of throwing.
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
  }
  return QV_ORT_LIBRARY;
}

// Once a load has succeeded, later calls return success and ignore their path. A failed one leaves
// g_api null, so another path can be tried.
Result<void> load(const std::string& library_path) {
  std::lock_guard lock(g_load_mu);
  if (api()) return {};
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded afterwards.
  void* lib = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return std::unexpected(Error{0, std::string("cannot open onnxruntime: ") + (why ? why : library_path)});
  }
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(lib, kGetApiBaseSymbol));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (base == nullptr) {
    ::dlclose(lib);
    return std::unexpected(Error{0, "onnxruntime: no OrtGetApiBase in " + library_path});
  }
  const OrtApi* table = base->GetApi(kApiVersion);
  if (table == nullptr) {
    const char* v = base->GetVersionString();
    ::dlclose(lib);
    return std::unexpected(
        Error{0, "onnxruntime " + std::string(v ? v : "?") + " lacks API version " + std::to_string(kApiVersion)});
  }
  // Everything the other functions read is set before the table is published.
  OrtMemoryInfo* cpu = nullptr;
  // fn() and check() read g_api, which is still null here, so the entries come from the local
  // table.
  if (OrtStatus* st = entry<CreateCpuMemoryInfo>(table)(kArenaAllocator, kMemTypeDefault, &cpu)) {
    Error e{int(entry<GetErrorCode>(table)(st)), entry<GetErrorMessage>(table)(st)};
    entry<ReleaseStatus>(table)(st);
    return std::unexpected(std::move(e));
  }
  g_cpu = cpu;
  g_base = base;
  // Must stay last: a thread that sees the table may use g_cpu and g_base at once.
  g_api.store(table, std::memory_order_release);
  return {};
}

bool loaded() { return api() != nullptr; }

std::string version() {
  if (!api() || !g_base) return {};
  const char* v = g_base->GetVersionString();
  return v ? v : "";
}

Result<Env> Env::create(const std::string& log_id) {
  if (!api()) return std::unexpected(not_loaded());
  OrtEnv* env = nullptr;
  if (auto st = check(fn<CreateEnv>()(kLogError, log_id.c_str(), &env)); !st) return std::unexpected(st.error());
  return Env(own(env, kEnv));
}

Result<void> Env::disable_telemetry() const {
  return check(fn<DisableTelemetryEvents>()(static_cast<const OrtEnv*>(raw())));
}

Result<SessionOptions> SessionOptions::create() {
  if (!api()) return std::unexpected(not_loaded());
  OrtSessionOptions* o = nullptr;
  if (auto st = check(fn<CreateSessionOptions>()(&o)); !st) return std::unexpected(st.error());
  return SessionOptions(own(o, kOptions));
}

namespace {
// The runtime's setters want a mutable pointer while raw() gives a const one.
OrtSessionOptions* opts(const SessionOptions& o) {
  return static_cast<OrtSessionOptions*>(const_cast<void*>(o.raw()));
}
}  // namespace

Result<void> SessionOptions::set_intra_op_threads(int n) {
  return check(fn<SetIntraOpNumThreads>()(opts(*this), n));
}
// Matters only in parallel execution mode, so it has no effect after set_sequential().
Result<void> SessionOptions::set_inter_op_threads(int n) {
  return check(fn<SetInterOpNumThreads>()(opts(*this), n));
}
Result<void> SessionOptions::set_sequential() {
  return check(fn<SetSessionExecutionMode>()(opts(*this), kSequential));
}
Result<void> SessionOptions::set_optimization_all() {
  return check(fn<SetSessionGraphOptimizationLevel>()(opts(*this), kEnableAll));
}
Result<void> SessionOptions::add_config_entry(const std::string& key, const std::string& value) {
  return check(fn<AddSessionConfigEntry>()(opts(*this), key.c_str(), value.c_str()));
}

// Takes ownership of raw, which must not be released elsewhere; null is allowed.
Value Value::adopt(void* raw) { return Value(own(raw, kValue)); }

// Each overload ties the C++ element type to its runtime tag, so the two cannot disagree.
Result<Value> Value::wrap(std::span<float> data, std::span<const int64_t> shape) {
  return wrap_typed(data, shape, kFloat);
}
Result<Value> Value::wrap(std::span<int32_t> data, std::span<const int64_t> shape) {
  return wrap_typed(data, shape, kInt32);
}
Result<Value> Value::wrap(std::span<int64_t> data, std::span<const int64_t> shape) {
  return wrap_typed(data, shape, kInt64);
}

namespace {
struct ShapeInfo {
  detail::Handle handle;
  const OrtTensorTypeAndShapeInfo* get() const {
    return static_cast<const OrtTensorTypeAndShapeInfo*>(handle.get());
  }
};
// The caller owns the returned description, and it is released when the ShapeInfo goes out of
// scope.
Result<ShapeInfo> shape_info(const void* value) {
  int is_tensor = 0;
  if (auto st = check(fn<IsTensor>()(static_cast<const OrtValue*>(value), &is_tensor)); !st)
    return std::unexpected(st.error());
  if (!is_tensor) return std::unexpected(Error{0, "value is not a tensor"});
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto st = check(fn<GetTensorTypeAndShape>()(static_cast<const OrtValue*>(value), &info)); !st)
    return std::unexpected(st.error());
  return ShapeInfo{own(info, kShapeInfo)};
}
}  // namespace

Result<Value::Type> Value::type() const {
  auto info = shape_info(raw());
  if (!info) return std::unexpected(info.error());
  ElementType t = kUndefined;
  if (auto st = check(fn<GetTensorElementType>()(info->get(), &t)); !st) return std::unexpected(st.error());
  // Element types without a reader here, such as uint8, are reported as kOther and are not an
  // error.
  switch (t) {
    case kFloat: return Type::kFloat;
    case kInt32: return Type::kInt32;
    case kInt64: return Type::kInt64;
    default: return Type::kOther;
  }
}

Result<std::vector<int64_t>> Value::shape() const {
  auto info = shape_info(raw());
  if (!info) return std::unexpected(info.error());
  // The count is asked for first to size the vector; a scalar has none and gives an empty shape.
  size_t n = 0;
  if (auto st = check(fn<GetDimensionsCount>()(info->get(), &n)); !st) return std::unexpected(st.error());
  std::vector<int64_t> dims(n);
  if (auto st = check(fn<GetDimensions>()(info->get(), dims.data(), n)); !st) return std::unexpected(st.error());
  return dims;
}

// elem_size must be the size of want's element: 6 floats give a 24-byte view, which floats()
// divides back into 6. The view points into the tensor's own memory and is valid only while the
// Value lives.
Result<std::span<const std::byte>> Value::bytes(Type want, size_t elem_size) const {
  auto info = shape_info(raw());
  if (!info) return std::unexpected(info.error());
  auto t = type();
  if (!t) return std::unexpected(t.error());
  if (*t != want) return std::unexpected(Error{0, "tensor has another element type"});
  size_t count = 0;
  if (auto st = check(fn<GetTensorShapeElementCount>()(info->get(), &count)); !st)
    return std::unexpected(st.error());
  void* data = nullptr;
  if (auto st = check(fn<GetTensorMutableData>()(static_cast<OrtValue*>(const_cast<void*>(raw())), &data)); !st)
    return std::unexpected(st.error());
  // An empty tensor's data pointer is not passed on.
  if (count == 0) return std::span<const std::byte>();
  return std::span<const std::byte>(static_cast<const std::byte*>(data), count * elem_size);
}

Result<std::span<const float>> Value::floats() const {
  auto b = bytes(Type::kFloat, sizeof(float));
  if (!b) return std::unexpected(b.error());
  return std::span<const float>(reinterpret_cast<const float*>(b->data()), b->size() / sizeof(float));
}
Result<std::span<const int64_t>> Value::int64s() const {
  auto b = bytes(Type::kInt64, sizeof(int64_t));
  if (!b) return std::unexpected(b.error());
  return std::span<const int64_t>(reinterpret_cast<const int64_t*>(b->data()), b->size() / sizeof(int64_t));
}
Result<std::span<const int32_t>> Value::int32s() const {
  auto b = bytes(Type::kInt32, sizeof(int32_t));
  if (!b) return std::unexpected(b.error());
  return std::span<const int32_t>(reinterpret_cast<const int32_t*>(b->data()), b->size() / sizeof(int32_t));
}

Result<Session> Session::from_bytes(const Env& env, std::span<const uint8_t> model,
                                    const SessionOptions& options) {
  if (!api()) return std::unexpected(not_loaded());
  OrtSession* s = nullptr;
  if (auto st =
          check(fn<CreateSessionFromArray>()(static_cast<const OrtEnv*>(env.raw()), model.data(), model.size(),
                                             static_cast<const OrtSessionOptions*>(options.raw()), &s));
      !st)
    return std::unexpected(st.error());
  return Session(own(s, kSession));
}

Result<std::vector<Value>> Session::run(std::span<const char* const> input_names,
                                        std::span<const Value* const> inputs,
                                        std::span<const char* const> output_names) const {
  // The runtime gets a single count for both arrays, so a shorter one would be read past its end.
  if (input_names.size() != inputs.size())
    return std::unexpected(Error{0, "input names and values differ in count"});
  std::vector<const OrtValue*> in(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) in[i] = static_cast<const OrtValue*>(inputs[i]->raw());
  // A null slot asks the runtime to allocate that output itself.
  std::vector<OrtValue*> out(output_names.size(), nullptr);
  auto st = check(fn<Run>()(static_cast<OrtSession*>(handle_.get()), nullptr, input_names.data(), in.data(),
                            in.size(), output_names.data(), output_names.size(), out.data()));
  // Outputs are adopted before the status is looked at, so any made by a failed run are still
  // released.
  std::vector<Value> values;
  values.reserve(out.size());
  for (OrtValue* v : out) values.push_back(Value::adopt(v));  // owns whatever the runtime made
  if (!st) return std::unexpected(st.error());
  return values;
}

// Does the work of run() with fixed arrays on the stack and the caller's vector, whose capacity is
// reused from run to run. After a failed run, outputs may hold null Values.
Result<void> Session::run_into(std::span<const char* const> input_names, std::span<const Value* const> inputs,
                               std::span<const char* const> output_names, std::vector<Value>& outputs) const {
  if (input_names.size() != inputs.size())
    return std::unexpected(Error{0, "input names and values differ in count"});
  if (inputs.size() > kMaxRunNames || output_names.size() > kMaxRunNames)
    return std::unexpected(Error{0, "too many inputs or outputs"});
  const OrtValue* in[kMaxRunNames] = {};
  for (size_t i = 0; i < inputs.size(); ++i) in[i] = static_cast<const OrtValue*>(inputs[i]->raw());
  OrtValue* out[kMaxRunNames] = {};
  // Releases the previous outputs, so spans into them end here. No input may be an element of
  // outputs, since in already holds its raw pointer.
  outputs.clear();
  auto st = check(fn<Run>()(static_cast<OrtSession*>(handle_.get()), nullptr, input_names.data(), in,
                            inputs.size(), output_names.data(), output_names.size(), out));
  for (size_t i = 0; i < output_names.size(); ++i) outputs.push_back(Value::adopt(out[i]));
  if (!st) return std::unexpected(st.error());
  return {};
}

}  // namespace ort
