#pragma once
// ort: the onnxruntime library, loaded at run time, behind a few owning handles.
//
// Debian packages no onnxruntime, so the shared library is opened with dlopen and its
// C interface table fetched once per process (`load`); the table of API version
// c::kApiVersion must exist, else loading fails. Handles own their runtime objects and
// release them on destruction. Every runtime failure comes back as ort::Error with the
// runtime's own message and code; nothing here throws.
//
// Threads: `load` may be called from any thread (the first success wins; later calls
// return at once). An Env and a Session may be used from several threads as the runtime
// allows (Run is thread-safe); a Value belongs to one thread at a time. Tensors made by
// Value::wrap borrow the caller's buffer, which must outlive the Value and every run that
// reads it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ort {

struct Error {
  int code = 0;         // the runtime's error code; 0 for failures of our own (loading)
  std::string message;  // the runtime's message as given
};
template <class T>
using Result = std::expected<T, Error>;

// Where the library is looked for by default: "libonnxruntime.so.1" beside the running
// program, else in "../lib/quorvel-session/" from the program's folder (the installed
// package), else the path fixed at build time.
std::string default_library_path();
// Opens the library and checks its interface version. Idempotent after a success.
[[nodiscard]] Result<void> load(const std::string& library_path);
bool loaded();
// The runtime's version text ("1.30.0"); empty before `load`.
std::string version();

namespace detail {
struct Release {
  void operator()(void* handle) const;  // dispatches on the handle's kind
  int kind = 0;
};
using Handle = std::unique_ptr<void, Release>;
}  // namespace detail

// One runtime environment per process; every session is created in it.
class Env {
 public:
  // Logging at level "error" only, under the given log id.
  [[nodiscard]] static Result<Env> create(const std::string& log_id);
  [[nodiscard]] Result<void> disable_telemetry() const;
  const void* raw() const { return handle_.get(); }

 private:
  explicit Env(detail::Handle h) : handle_(std::move(h)) {}
  detail::Handle handle_;
};

class SessionOptions {
 public:
  [[nodiscard]] static Result<SessionOptions> create();
  [[nodiscard]] Result<void> set_intra_op_threads(int n);
  [[nodiscard]] Result<void> set_inter_op_threads(int n);
  [[nodiscard]] Result<void> set_sequential();
  [[nodiscard]] Result<void> set_optimization_all();
  [[nodiscard]] Result<void> add_config_entry(const std::string& key, const std::string& value);
  const void* raw() const { return handle_.get(); }

 private:
  explicit SessionOptions(detail::Handle h) : handle_(std::move(h)) {}
  detail::Handle handle_;
};

// One tensor: either wrapping a caller's buffer (inputs) or owned by the runtime (outputs).
class Value {
 public:
  enum class Type { kFloat, kInt32, kInt64, kOther };

  // Tensors over the caller's buffer, no copy. The element count of `shape` must equal
  // the buffer's, else an error; an empty shape is a scalar of one element.
  [[nodiscard]] static Result<Value> wrap(std::span<float> data, std::span<const int64_t> shape);
  [[nodiscard]] static Result<Value> wrap(std::span<int32_t> data, std::span<const int64_t> shape);
  [[nodiscard]] static Result<Value> wrap(std::span<int64_t> data, std::span<const int64_t> shape);

  [[nodiscard]] Result<Type> type() const;
  [[nodiscard]] Result<std::vector<int64_t>> shape() const;
  // The elements as the given type; an error when the tensor holds another type.
  [[nodiscard]] Result<std::span<const float>> floats() const;
  [[nodiscard]] Result<std::span<const int64_t>> int64s() const;
  [[nodiscard]] Result<std::span<const int32_t>> int32s() const;

  const void* raw() const { return handle_.get(); }
  static Value adopt(void* raw);  // takes ownership of a runtime-made value

 private:
  explicit Value(detail::Handle h) : handle_(std::move(h)) {}
  [[nodiscard]] Result<std::span<const std::byte>> bytes(Type want, size_t elem_size) const;
  detail::Handle handle_;
};

class Session {
 public:
  // Creates the session from a model held in memory (the bytes may be dropped afterwards).
  [[nodiscard]] static Result<Session> from_bytes(const Env& env, std::span<const uint8_t> model,
                                                  const SessionOptions& options);
  // Runs once with named inputs; gives the named outputs in the order asked for.
  [[nodiscard]] Result<std::vector<Value>> run(std::span<const char* const> input_names,
                                               std::span<const Value* const> inputs,
                                               std::span<const char* const> output_names) const;
  // The same into `outputs`, whose storage is reused from call to call: with at most
  // kMaxRunNames inputs and outputs, a run allocates nothing of ours once `outputs` has
  // held that many values (the runtime still makes the output tensors themselves).
  static constexpr size_t kMaxRunNames = 16;
  [[nodiscard]] Result<void> run_into(std::span<const char* const> input_names,
                                      std::span<const Value* const> inputs,
                                      std::span<const char* const> output_names,
                                      std::vector<Value>& outputs) const;

 private:
  explicit Session(detail::Handle h) : handle_(std::move(h)) {}
  detail::Handle handle_;
};

}  // namespace ort
