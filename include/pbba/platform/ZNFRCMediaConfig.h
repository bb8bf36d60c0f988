// ZNFRCMediaConfig: the in-memory view of one instance's media
// configuration: the server name, Ferrand nodes, disk libraries with their
// mount paths, disk devices and disk volumes.
//
// The configuration owns every object it hands out and deletes them when it
// is destroyed; lists are copies of pointers. Objects read again from the
// database keep their addresses (rows are merged by id), so pointers stay
// valid across ReadCurrentConfig and list refreshes. One thread at a time.
#ifndef PBBA_PLATFORM_ZNFRCMEDIACONFIG_H_
#define PBBA_PLATFORM_ZNFRCMEDIACONFIG_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pbba/export.h>
#include <pbba/platform/ZNFRCDbInterface.h>
#include <pbba/platform/ZNFRCDiskDevice.h>
#include <pbba/platform/ZNFRCDiskVolume.h>
#include <pbba/platform/ZNFRCFerrand.h>
#include <pbba/platform/ZNFRCLinkedList.h>
#include <pbba/platform/ZNFRCMagLib.h>
#include <pbba/platform/ZNFRCMountPath.h>
#include <pbba/platform/ZNFRCObject.h>

class PBBA_EXPORT ZNFRCMediaConfig : public ZNFRCDbInterface {
 public:
  ZNFRCMediaConfig();
  ~ZNFRCMediaConfig() override;
  ZNFRCMediaConfig(const ZNFRCMediaConfig&) = delete;
  ZNFRCMediaConfig& operator=(const ZNFRCMediaConfig&) = delete;

  // Loads the configuration. libraryNames limits the disk libraries read
  // (empty: all); depth 0 reads nodes and libraries only, 1 or more also
  // mount paths, devices and volumes, each kind when it is first asked for
  // (a list, look-up or GetNodeMap of that kind); refreshOnly true keeps
  // objects already loaded untouched and only adds new ones. Returns 0, or
  // -1 when the nodes and libraries cannot be read (what was loaded before
  // stays).
  int ReadCurrentConfig(const std::list<std::string>& libraryNames, int depth, bool refreshOnly);

  // The name of the media management server; empty when none is set or the
  // database cannot be read.
  std::string GetServerName();
  // The server name into *name; false (GetLastErrorText() set, *name
  // untouched) when it cannot be read, as against a name never set ("").
  bool ReadServerName(std::string* name);

  // Disk libraries and Ferrand nodes (re-read from the database when it
  // answers), as copy lists.
  ZNFRCLinkedList<ZNFRCMagLib> GetMagLibList();
  ZNFRCLinkedList<ZNFRCFerrand> GetFerrandList();

  // The Ferrand node of that exact name, or null.
  ZNFRCFerrand* FindDBNode(const std::string& name);

  // The object of kind T with that id (as GetId reports it), or null. The
  // lookup goes through GetNodeMap(typeHint), re-read once when the id is
  // not known yet.
  template <class T>
  T* FindDBNode(int32_t id, int typeHint = T::kNodeType);

  // The loaded objects of one kind (ZNFRCNodeType) by id; an empty map for
  // an unknown kind.
  const std::map<int32_t, ZNFRCObject*>& GetNodeMap(int typeHint);

  // Hands a new disk device to the configuration, which owns it from then
  // on. It gets an id when a disk volume that carries it is committed.
  void AddDiskDevice(ZNFRCDiskDevice* device);

  // Makes the writes of this configuration's objects (commits, aliases,
  // mount paths added and deconfigured) one transaction until CommitWrite
  // or RollbackWrite: nothing reaches the database before CommitWrite, and
  // the whole write is exclusive among such writes of the same scope (an
  // appliance's disk library; "" is a scope of its own) of every process
  // and thread on the database, from BeginWrite on (reads inside it see
  // what the others committed before); writes of other scopes do not wait
  // for it (on SQLite every write is one scope). BeginWrite waits as long as the busy
  // time-out allows; false, with GetLastErrorText() set, when it cannot
  // begin, and every write until the end then fails with that reason.
  // CommitWrite returns false (rolled back, GetLastErrorText() set) when the
  // database refuses or the write never began. After a rollback the rows
  // and the objects' ids, indexes and lists are as before BeginWrite;
  // objects created meanwhile stay owned, uncommitted (a mount path added
  // meanwhile is marked deconfigured). No nesting: a second BeginWrite
  // inside fails.
  // The Ferrand node (by name) recorded as the owner of the libraries,
  // mount paths and disk devices this configuration adds ("" by default).
  void SetOwnerNode(const std::string& node) { m_sOwnerNode = node; }
  const std::string& GetOwnerNode() const { return m_sOwnerNode; }
  // "" when the connected database role may act for node: the node is
  // bound to no role, or to this one, or the role is not kept to its rows
  // (the tables' owner, a superuser). Otherwise why not; a failed look
  // says that instead.
  std::string NodeRefusal(const std::string& node);

  bool BeginWrite() { return BeginWrite(""); }
  bool BeginWrite(const std::string& scope);
  bool CommitWrite();
  void RollbackWrite();

 private:
  friend class ZNFRCMagLib;
  friend class ZNFRCMountPath;
  friend class ZNFRCDiskVolume;

  ZNFRCObject* FindObject(int32_t id, int typeHint);
  ZNFRCObject* FindInMap(int type, int64_t rowId);
  bool LoadNodes();
  bool LoadLibraries(const std::list<std::string>& names, bool refreshOnly);
  bool LoadMountPaths(int64_t libraryRowId, bool refreshOnly);
  bool LoadDevices(bool refreshOnly);
  bool LoadVolumes(bool refreshOnly);
  // Reads the objects of that kind (and what they refer to) that a
  // ReadCurrentConfig left to be read when first asked for.
  void LoadPending(int type);
  void Adopt(ZNFRCObject* object);
  // A node just made for a stored row: given the row id, owned and indexed.
  void AddLoaded(ZNFRCObject* object, int64_t rowId);
  void Index(ZNFRCObject* object);
  void Unindex(ZNFRCObject* object);
  // Inside a begun write: undo runs if the write is rolled back, after the
  // undo steps recorded later.
  void Journal(std::function<void()> undo);
  void Undo();

  std::vector<std::unique_ptr<ZNFRCObject>> m_Owned;
  std::map<int, std::map<int32_t, ZNFRCObject*>> m_NodeMaps;
  std::map<int64_t, std::vector<ZNFRCMountPath*>> m_MountPaths;  // by library row id
  bool m_bInWrite = false;
  std::string m_sOwnerNode;
  std::vector<std::function<void()>> m_Undo;
  // What a ReadCurrentConfig left to be read, and with which refreshOnly.
  struct Pending {
    bool pending = false;
    bool refreshOnly = false;
  };
  Pending m_PendingDevices;
  Pending m_PendingVolumes;
  std::map<int64_t, Pending> m_PendingMountPaths;  // by library row id
};

template <class T>
T* ZNFRCMediaConfig::FindDBNode(int32_t id, int typeHint) {
  return dynamic_cast<T*>(FindObject(id, typeHint));
}

#endif  // PBBA_PLATFORM_ZNFRCMEDIACONFIG_H_
