// A mount path of a disk library.
#include "pbba/platform/ZNFRCMountPath.h"

#include <algorithm>

#include <pbba/platform/ZNFRCMediaConfig.h>

#include "platform/mediaconfig/MediaStore.h"

using pbba::detail::MediaResult;
using pbba::detail::MediaStore;

// Takes a mount path out of its configuration: the database row first, when asked, then the
// in-memory list and the index, so a failed delete leaves the object still configured.
ZNFRCMountPath::ZNFRCMountPath() : ZNFRCObject(ZNFRC_NODE_MOUNT_PATH) {}

bool ZNFRCMountPath::Deconfigure(bool bRemoveFromLibrary) {
  if (m_bDeconfigured) return true;
  ZNFRCMediaConfig* config = m_pMediaConfig;
  if (!config) return false;
  if (bRemoveFromLibrary) {
    MediaStore* store = config->Store();
    if (!store) return false;
    const int64_t row = m_iRowId;
    const bool ok = store->Transaction([&](bool*) {
      MediaResult r = store->Exec("DELETE FROM mount_path WHERE id = ?", {row});
      return r.ok;
    });
    if (!ok) {
      config->SetLastErrorText(store->Error());
      return false;
    }
  }
  // Reached only once the delete has succeeded or was not requested. Setting the flag makes a
  // repeated call return true without touching the store.
  m_bDeconfigured = true;
  auto& list = config->m_MountPaths[m_iLibraryRowId];
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  config->Unindex(this);
  return true;
}
