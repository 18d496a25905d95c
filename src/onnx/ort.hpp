#pragma once
// The part of ONNX Runtime's C API that the detector calls. No header ships with the
// runtime we use, so the functions are taken from the API table by slot number. Slots of
// the version 1 block of the table are frozen by the runtime's compatibility rules; each one
// used here was checked against the real library with a model whose outputs are known.
#include <cstddef>
#include <cstdint>

namespace onnx {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

// Values of the runtime's enumerations that we pass or compare.
inline constexpr int LOGGING_LEVEL_ERROR = 3;
inline constexpr int ELEMENT_TYPE_FLOAT = 1;
inline constexpr int ALLOCATOR_ARENA = 1;
inline constexpr int MEM_TYPE_DEFAULT = 0;

// The oldest table version that holds every slot below.
inline constexpr std::uint32_t API_VERSION = 1;

using Fn = void (*)();
struct ApiBase {
  const Fn* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBase = const ApiBase* (*)();
inline constexpr const char* API_BASE_SYMBOL = "OrtGetApiBase";

// Slot numbers (0-based) and signatures.
template <int Slot, class Signature>
struct Entry {
  static constexpr int slot = Slot;
  using type = Signature;
};

using GetErrorMessage = Entry<2, const char* (*)(const OrtStatus*)>;
using CreateEnv = Entry<3, OrtStatus* (*)(int level, const char* id, OrtEnv** out)>;
using CreateSession =
    Entry<7, OrtStatus* (*)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out)>;
using Run = Entry<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                                    const OrtValue* const* inputs, std::size_t input_count,
                                    const char* const* output_names, std::size_t output_count,
                                    OrtValue** outputs)>;
using CreateSessionOptions = Entry<10, OrtStatus* (*)(OrtSessionOptions** out)>;
using SetIntraOpNumThreads = Entry<24, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SetInterOpNumThreads = Entry<25, OrtStatus* (*)(OrtSessionOptions*, int)>;
using CreateTensorWithDataAsOrtValue =
    Entry<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape,
                             std::size_t rank, int element_type, OrtValue** out)>;
using IsTensor = Entry<50, OrtStatus* (*)(const OrtValue*, int* out)>;
using GetTensorMutableData = Entry<51, OrtStatus* (*)(OrtValue*, void** out)>;
using GetTensorElementType = Entry<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out)>;
using GetDimensionsCount = Entry<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetDimensions =
    Entry<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t count)>;
using GetTensorShapeElementCount =
    Entry<64, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out)>;
using GetTensorTypeAndShape = Entry<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out)>;
using CreateCpuMemoryInfo = Entry<69, OrtStatus* (*)(int allocator, int mem_type, OrtMemoryInfo** out)>;
using ReleaseEnv = Entry<92, void (*)(OrtEnv*)>;
using ReleaseStatus = Entry<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo = Entry<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession = Entry<95, void (*)(OrtSession*)>;
using ReleaseValue = Entry<96, void (*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Entry<100, void (*)(OrtSessionOptions*)>;

// Every slot used lies in the frozen version 1 block.
inline constexpr int FROZEN_SLOTS = 102;

// The API table of one loaded runtime.
class Api {
 public:
  explicit Api(const Fn* table) : table_(table) {}
  template <class E>
  typename E::type get() const {
    static_assert(E::slot >= 0 && E::slot < FROZEN_SLOTS);
    return reinterpret_cast<typename E::type>(table_[E::slot]);
  }

 private:
  const Fn* table_;
};

}  // namespace onnx
