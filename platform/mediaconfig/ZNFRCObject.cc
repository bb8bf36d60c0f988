// What every configuration object has in common, and the allocation of the
// objects callers create.
#include "pbba/platform/ZNFRCObject.h"

#include <atomic>
#include <new>

#include "platform/mediaconfig/MediaConfigTestHelper.h"
#include "platform/mediaconfig/MediaObjects.h"

namespace pbba {
namespace {
// A test hook; atomic so that threads allocating meanwhile read it whole.
std::atomic<MediaAllocationHook> g_pAllocationHook{nullptr};
}  // namespace

MediaAllocationHook SetMediaAllocationHook(MediaAllocationHook hook) {
  return g_pAllocationHook.exchange(hook);
}

void* detail::AllocateMediaObject(const char* className, std::size_t size) {
  if (MediaAllocationHook hook = g_pAllocationHook.load()) hook(className);
  return ::operator new(size);
}
}  // namespace pbba

ZNFRCObject::ZNFRCObject(ZNFRCNodeType type) : m_eNodeType(type) {}
ZNFRCObject::~ZNFRCObject() = default;
