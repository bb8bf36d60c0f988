// What every configuration object has in common, the allocation of the
// objects callers create, and the test hooks on allocations and commits.
#include "pbba/platform/ZNFRCObject.h"

#include <atomic>
#include <new>

#include "platform/mediaconfig/MediaConfigTestHelper.h"
#include "platform/mediaconfig/MediaObjects.h"
#include "platform/mediaconfig/MediaStore.h"

namespace pbba {
namespace {
// Test hooks; atomic so that threads writing meanwhile read them whole.
std::atomic<MediaAllocationHook> g_pAllocationHook{nullptr};
std::atomic<MediaCommitHook> g_pCommitHook{nullptr};
}  // namespace

MediaAllocationHook SetMediaAllocationHook(MediaAllocationHook hook) {
  return g_pAllocationHook.exchange(hook);
}

MediaCommitHook SetMediaCommitHook(MediaCommitHook hook) { return g_pCommitHook.exchange(hook); }

void* detail::AllocateMediaObject(const char* className, std::size_t size) {
  if (MediaAllocationHook hook = g_pAllocationHook.load()) hook(className);
  return ::operator new(size);
}

bool detail::MediaCommitAllowed() {
  MediaCommitHook hook = g_pCommitHook.load();
  return !hook || hook();
}
}  // namespace pbba

ZNFRCObject::ZNFRCObject(ZNFRCNodeType type) : m_eNodeType(type) {}
ZNFRCObject::~ZNFRCObject() = default;
