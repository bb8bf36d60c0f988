// ZNFRCObject: what every object of the media configuration has in common.
//
// Objects are rows of the configuration database. A committed object has an
// id: the row id, which the database keeps within 32 bits, reported by GetId
// as a signed 32-bit value (an id with the top bit set is negative; callers
// widen it with its sign). An object that is not committed has id 0.
//
// Ownership: the media configuration owns every object it hands out (lists,
// lookups, AddMountPath) and deletes them when it is destroyed. An object a
// caller creates with new stays the caller's until it is handed over (see
// each class). Objects are used by one thread at a time.
#ifndef PBBA_PLATFORM_ZNFRCOBJECT_H_
#define PBBA_PLATFORM_ZNFRCOBJECT_H_

#include <cstddef>
#include <cstdint>

#include <pbba/export.h>

class ZNFRCMediaConfig;

// Kinds of configuration objects; also the type hints of
// ZNFRCMediaConfig::GetNodeMap.
enum ZNFRCNodeType {
  ZNFRC_NODE_FERRAND = 1,
  ZNFRC_NODE_MAGLIB = 2,
  ZNFRC_NODE_MOUNT_PATH = 3,
  ZNFRC_NODE_DISK_DEVICE = 4,
  ZNFRC_NODE_DISK_VOLUME = 5
};

class PBBA_EXPORT ZNFRCObject {
 public:
  virtual ~ZNFRCObject();
  ZNFRCObject(const ZNFRCObject&) = delete;
  ZNFRCObject& operator=(const ZNFRCObject&) = delete;

  // The row id as a signed 32-bit value; 0 until committed.
  int32_t GetId() const { return static_cast<int32_t>(static_cast<uint32_t>(m_iRowId)); }
  // The row id as stored (0 .. 2^32-1).
  int64_t GetRowId() const { return m_iRowId; }
  bool IsCommitted() const { return m_iRowId != 0; }
  ZNFRCNodeType GetNodeType() const { return m_eNodeType; }
  ZNFRCMediaConfig* GetMediaConfig() const { return m_pMediaConfig; }

 protected:
  explicit ZNFRCObject(ZNFRCNodeType type);

  friend class ZNFRCMediaConfig;
  ZNFRCNodeType m_eNodeType;
  ZNFRCMediaConfig* m_pMediaConfig = nullptr;
  int64_t m_iRowId = 0;
};

#endif  // PBBA_PLATFORM_ZNFRCOBJECT_H_
