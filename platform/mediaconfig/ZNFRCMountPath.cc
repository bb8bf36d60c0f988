// A mount path of a disk library.
#include "pbba/platform/ZNFRCMountPath.h"

#include <algorithm>

#include <pbba/platform/ZNFRCMediaConfig.h>

#include "platform/mediaconfig/MediaStore.h"

using pbba::detail::MediaResult;
using pbba::detail::MediaStore;

// Takes a mount path out of its configuration and, on request, deletes its database row as well.
// The delete runs first, and the library's list and the index drop the object only once it has
// succeeded. The journalled callback reverses those in-memory steps, and it captures this, so the
// object must outlive it.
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
  m_bDeconfigured = true;
  auto& list = config->m_MountPaths[m_iLibraryRowId];
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  config->Unindex(this);
  if (bRemoveFromLibrary) {
    config->Journal([config, this] {
      m_bDeconfigured = false;
      auto& paths = config->m_MountPaths[m_iLibraryRowId];
      if (std::find(paths.begin(), paths.end(), this) == paths.end()) {
        // Lists are in row order, as read.
        auto at = std::find_if(paths.begin(), paths.end(), [this](const ZNFRCMountPath* p) {
          // With rows 3 and 9 listed, row 5 goes in before 9; a row above both lands at the end.
          return p->GetRowId() > m_iRowId;
        });
        paths.insert(at, this);
      }
      config->Index(this);
    });
  }
  return true;
}
