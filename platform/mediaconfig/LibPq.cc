/*
 * Loads the PostgreSQL client library at run time and publishes a table of its functions for
 * LibPq() to read without a lock. LoadLibPq works under the mutex of one process-wide state, makes
 * one attempt per chosen file name and remembers the outcome, failure included. Code may call
 * through the table only after LoadLibPq has returned true. SetLibPqFileName chooses another file
 * and makes the next LoadLibPq try again. Without PBBA_WITH_POSTGRESQL only an empty
 * SetLibPqFileName remains.
 */
#include "platform/mediaconfig/MediaConfigTestHelper.h"

#ifdef PBBA_WITH_POSTGRESQL
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <vector>

// The table's members carry libpq's names.
#define PBBA_LIBPQ_LOADER
#include "platform/mediaconfig/LibPq.h"
#endif

namespace pbba {
#ifdef PBBA_WITH_POSTGRESQL
namespace detail {

std::atomic<const LibPqFunctions*> g_libPq{nullptr};

namespace {

constexpr const char* kLibPqName = "libpq.so.5";

struct LibPqLoad {
  std::mutex mutex;
  std::string fileName = kLibPqName;
  bool tried = false;
  const LibPqFunctions* functions = nullptr;
  std::string error;
  // Every table loaded, kept for the connections made with it.
  std::vector<std::unique_ptr<const LibPqFunctions>> tables;
};

LibPqLoad& State() {
  static LibPqLoad* state = new LibPqLoad;
  return *state;
}

// The table of the library at fileName, or nullptr with the loader's
// reason. The handle stays open for the life of the process.
std::unique_ptr<const LibPqFunctions> Load(const std::string& fileName, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
  // libpq's symbols from satisfying libraries loaded afterwards.
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = reason ? reason : fileName + ": cannot be loaded";
    return nullptr;
  }
  auto functions = std::make_unique<LibPqFunctions>();
  bool complete = true;
#define PBBA_LIBPQ_RESOLVE(name)                                                         \
  if (complete) {                                                                        \
    functions->name = reinterpret_cast<decltype(functions->name)>(dlsym(handle, #name)); \
    if (functions->name == nullptr) {                                                    \
      const char* reason = dlerror();                                                    \
      *error = reason ? reason : fileName + ": no " #name;                               \
      complete = false;                                                                  \
    }                                                                                    \
  }
  PBBA_LIBPQ_FUNCTIONS(PBBA_LIBPQ_RESOLVE)
#undef PBBA_LIBPQ_RESOLVE
  if (!complete) {
    // The loader's reason was copied into *error first, because dlclose may change what dlerror
    // reports.
    dlclose(handle);
    return nullptr;
  }
  return functions;
}

}  // namespace

bool LoadLibPq(std::string* error) {
  LibPqLoad& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.tried) {
    // Set before the attempt, so a failed load is not repeated: later calls answer from
    // state.error.
    state.tried = true;
    state.functions = nullptr;
    if (std::unique_ptr<const LibPqFunctions> table = Load(state.fileName, &state.error)) {
      state.functions = table.get();
      state.tables.push_back(std::move(table));
      // The release pairs with the acquire in LibPq(): a thread that sees the pointer also sees
      // the filled table.
      g_libPq.store(state.functions, std::memory_order_release);
    }
  }
  if (state.functions == nullptr) {
    *error = std::string("PostgreSQL media configuration needs ") + kLibPqName + ": " + state.error;
    return false;
  }
  return true;
}

}  // namespace detail

void SetLibPqFileName(const char* fileName) {
  detail::LibPqLoad& state = detail::State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fileName = fileName != nullptr ? fileName : detail::kLibPqName;
  // The new name takes effect at the next LoadLibPq; until that succeeds g_libPq keeps the table
  // published earlier.
  state.tried = false;
}

#else

// Without PostgreSQL support there is no libpq to load.
void SetLibPqFileName(const char*) {}

#endif

}  // namespace pbba
