// What every configuration object has in common, and the allocation of the
// objects callers create.
#include "pbba/platform/ZNFRCObject.h"

#include <new>

#include "platform/mediaconfig/MediaConfigTestHelper.h"
#include "platform/mediaconfig/MediaObjects.h"

namespace pbba {
namespace {
MediaAllocationHook g_pAllocationHook = nullptr;
}  // namespace

MediaAllocationHook SetMediaAllocationHook(MediaAllocationHook hook) {
  MediaAllocationHook previous = g_pAllocationHook;
  g_pAllocationHook = hook;
  return previous;
}

void* detail::AllocateMediaObject(const char* className, std::size_t size) {
  if (g_pAllocationHook) g_pAllocationHook(className);
  return ::operator new(size);
}
}  // namespace pbba

ZNFRCObject::ZNFRCObject(ZNFRCNodeType type) : m_eNodeType(type) {}
ZNFRCObject::~ZNFRCObject() = default;
