#pragma once
// The few entries of the onnxruntime C interface that we call, declared by hand.
//
// The runtime hands out its interface as one table of function pointers (OrtApi) whose
// order is fixed and only ever grows at the end; a caller asks for the table of a given API
// version and may use every entry up to that version. We never include the runtime's own
// header: each entry below names its position in that table and its signature, as the
// library's public API documentation gives them. Only ort.cpp uses this file.
//
// Positions were checked against the 1.30 library at run time by the tests (a model is
// created, run and its outputs read; errors come back with their message and code).

#include <cstddef>
#include <cstdint>

namespace ort::c {

// The API version whose table we ask for. Every entry used below exists since earlier
// versions; asking for this one makes a library older than 1.23 refuse at start-up.
inline constexpr uint32_t kApiVersion = 23;

// Opaque handles owned by the runtime.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtApi;  // only ever reached through entry()

enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo, kLogWarning, kLogError, kLogFatal };
enum OrtErrorCode : int { kOk = 0 };  // other codes are passed through as numbers
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };
enum ExecutionMode : int { kSequential = 0, kParallel = 1 };
enum GraphOptimizationLevel : int { kDisableAll = 0, kEnableBasic = 1, kEnableExtended = 2, kEnableAll = 99 };
enum ElementType : int {
  kUndefined = 0,
  kFloat = 1,
  kUint8 = 2,
  kInt8 = 3,
  kUint16 = 4,
  kInt16 = 5,
  kInt32 = 6,
  kInt64 = 7,
};

// The exported entry point: two functions, the table getter and the version text.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// Table positions and signatures of the entries we call.
template <size_t Index, class Fn>
struct Entry {
  static constexpr size_t kIndex = Index;
  using Type = Fn;
};

using GetErrorCode = Entry<1, OrtErrorCode (*)(const OrtStatus*)>;
using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Entry<3, OrtStatus* (*)(OrtLoggingLevel, const char* log_id, OrtEnv** out)>;
using DisableTelemetryEvents = Entry<6, OrtStatus* (*)(const OrtEnv*)>;
using CreateSessionFromArray = Entry<8, OrtStatus* (*)(const OrtEnv*, const void* model, size_t model_len,
                                                       const OrtSessionOptions*, OrtSession** out)>;
using Run = Entry<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                    const OrtValue* const* inputs, size_t input_count,
                                    const char* const* output_names, size_t output_count, OrtValue** outputs)>;
using CreateSessionOptions = Entry<10, OrtStatus* (*)(OrtSessionOptions** out)>;
using SetSessionExecutionMode = Entry<13, OrtStatus* (*)(OrtSessionOptions*, ExecutionMode)>;
using SetSessionGraphOptimizationLevel = Entry<23, OrtStatus* (*)(OrtSessionOptions*, GraphOptimizationLevel)>;
using SetIntraOpNumThreads = Entry<24, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SetInterOpNumThreads = Entry<25, OrtStatus* (*)(OrtSessionOptions*, int)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, size_t data_len_bytes, const int64_t* shape,
                             size_t shape_len, ElementType, OrtValue** out)>;
using IsTensor = Entry<50, OrtStatus* (*)(const OrtValue*, int* out)>;
using GetTensorMutableData = Entry<51, OrtStatus* (*)(OrtValue*, void** out)>;
using GetTensorElementType = Entry<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, ElementType* out)>;
using GetDimensionsCount = Entry<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t* out)>;
using GetDimensions = Entry<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t* dims, size_t dims_len)>;
using GetTensorShapeElementCount = Entry<64, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t* out)>;
using GetTensorTypeAndShape = Entry<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, OrtStatus* (*)(OrtAllocatorType, OrtMemType, OrtMemoryInfo** out)>;
using ReleaseEnv = Entry<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;
using AddSessionConfigEntry = Entry<130, OrtStatus* (*)(OrtSessionOptions*, const char* key, const char* value)>;

// The function at an entry's position of a table.
template <class E>
typename E::Type entry(const OrtApi* api) {
  const auto* slots = reinterpret_cast<void* const*>(api);
  return reinterpret_cast<typename E::Type>(slots[E::kIndex]);
}

}  // namespace ort::c
