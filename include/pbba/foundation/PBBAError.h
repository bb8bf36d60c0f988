// PBBAError: the error record every caller-facing failure is reported with.
//
// An owner (the storage manager, the media management interface) keeps one
// record and pushes an entry for each failure: the code picks its fixed
// description from ErrorTable, the pusher adds a free-text reason. When an
// operation gives up it throws ZnException with ToString() as the message.
// Records are never cleared, so each later message carries every entry pushed
// before it, in push order. Serialize writes the same text into a file of the
// record's error directory.
//
// The XML text is a fixed format read by callers and by later runs:
//   "<ErrorDesc> " then, per entry and with nothing between them,
//   "<m_iError>%#x</m_iError>" "<m_sDesc>%s</m_sDesc>" "<m_sReason>%s</m_sReason>",
//   then "</ErrorDesc>".
// Nothing is escaped, there are no line breaks, code 0 is written as a bare 0,
// and each element is formatted into a 4096-byte buffer, so an element longer
// than 4095 characters is cut there (losing the rest and its closing tag).
//
// A record never throws and never reports a failure of its own. One owner,
// one thread at a time.
#ifndef PBBA_FOUNDATION_PBBAERROR_H_
#define PBBA_FOUNDATION_PBBAERROR_H_

#include <cstdint>
#include <list>
#include <string>

#include <pbba/export.h>
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/ZnException.h>

// The value of each code is its row in ErrorTable. Stored as a signed 32-bit
// number.
enum PBBAErrorCodes : int32_t {
  PBBA_OK = 0,
  PBBA_INIT_INSTANCE_FAILED = 1,
  PBBA_CONNECT_MEDIA_SERVICE_FAILED = 2,
  PBBA_NODE_NAME_FROM_REGISTRY_FAILED = 3,
  PBBA_CONFIGURE_DISK_LIBRARY_FAILED = 4,
  PBBA_MEMORY_ALLOCATION_FAILED = 5,
  PBBA_INIT_APPLIANCE_FAILED = 6,
  PBBA_DUMP_CONFIG_FAILED = 7,
  PBBA_PARSE_CONFIG_FAILED = 8,
  PBBA_CREATE_MOUNT_PATH_FAILED = 9,
  PBBA_CREATE_DIRECTORY_FAILED = 10,
  PBBA_FORMAT_BLKDEV_FAILED = 11,
  PBBA_UPDATE_SYSTEM_FILES_FAILED = 12,
  PBBA_CREATE_FILE_SYSTEM_FAILED = 13,
  PBBA_MOUNT_BLKDEV_FAILED = 14,
  PBBA_OPEN_FILE_FAILED = 15,
  PBBA_NODE_NAME_INVALID = 16,
  PBBA_ADD_MOUNT_PATH_FAILED = 17,
  PBBA_INVALID_POINTER = 18,
  PBBA_ADD_MOUNT_PATH_TO_LIBRARY_FAILED = 19,
  PBBA_GET_VOLUME_UID_FAILED = 20,
  PBBA_EXTRACT_NODE_FAILED = 21,
  PBBA_CONFIGURE_BLKDEV_FAILED = 22,
  PBBA_MOUNT_PATH_IN_LIBRARY = 23,
  PBBA_DECONFIGURE_MOUNT_PATH_FAILED = 24,
  PBBA_PROCESS_DATAPATH_FAILED = 25,
  PBBA_DUMP_BLKDEV_INFO_FAILED = 26,
  PBBA_LIBRARY_ON_OTHER_NODE = 27,
  PBBA_NOT_DISK_ARRAY_LIBRARY = 28,
  PBBA_EXTRACT_BLKDEV_INFO_FAILED = 29,
  PBBA_GET_FS_TYPES_FAILED = 30,
  PBBA_GET_FS_ARGS_FAILED = 31,
  PBBA_UNMOUNT_BLKDEV_FAILED = 32,
  PBBA_RECOVER_BLKDEV_FAILED = 33,
  PBBA_PROCESS_DDB_FAILED = 34,
  PBBA_DDB_MOUNT_PATH_INVALID = 35,
  PBBA_CREATE_DISK_LIBRARY_FAILED = 36,
  PBBA_GET_DATAPATH_FS_ARGS_FAILED = 37,
  PBBA_FIND_DISK_DEVICE_FAILED = 38,
  PBBA_WRITE_FILE_FAILED = 39,
  PBBA_READ_FILE_FAILED = 40,
  PBBA_SAVE_BLKDEV_INFO_FAILED = 41
};

namespace pbba {
// Number of codes, and so of ErrorTable rows.
constexpr int kPBBAErrorCodeCount = 42;
}  // namespace pbba

// One entry of an error record. A default entry has empty strings; its code
// is PBBA_OK but means nothing.
struct PBBA_EXPORT ErrorDesc {
  ErrorDesc();
  ErrorDesc(PBBAErrorCodes code, const std::string& desc, const std::string& reason = "");

  PBBAErrorCodes m_iError;
  std::string m_sDesc;
  std::string m_sReason;
};

// Row i holds code i, its fixed description and an empty reason. Built before
// any other static object of the library.
PBBA_EXPORT extern const ErrorDesc ErrorTable[pbba::kPBBAErrorCodeCount];

class PBBA_EXPORT PBBAError {
 public:
  // Makes the error directory with `mode` through its store (an unusable
  // directory only affects Serialize) and starts with no entries.
  PBBAError(const std::string& errorDirectory, uint32_t mode);

  // Bound to other's directory and mode (made again), with copies of other's
  // entries in order. Later pushes on either record do not show in the other.
  PBBAError(const PBBAError& other);

  // Rebinds the store to other's directory (made again) and replaces this
  // record's entries with copies of other's.
  PBBAError& operator=(const PBBAError& other);

  ~PBBAError();

  // Appends an entry with row `code` of ErrorTable and `reason`. The code
  // must be one of the 42 values; nothing else is checked or logged.
  void PushError(PBBAErrorCodes code, const std::string& reason);

  // The XML text of the record (see the top of this file).
  std::string ToString() const;

  // The entries in push order, each with its code, description and reason
  // exactly as pushed (not cut, not escaped). Read these rather than parse
  // ToString(): a reason may hold text that looks like the record's markup.
  const std::list<ErrorDesc>& GetEntries() const { return m_ErrorList; }

  // Writes ToString() into errorDirectory/fileName as a string value (no
  // trailing newline). A failed write is logged by the store, not reported.
  void Serialize(const std::string& fileName);

 private:
  CfgFileInterface m_ErrorStore;
  std::string m_sErrorDir;
  uint32_t m_uMode;
  std::list<ErrorDesc> m_ErrorList;
};

namespace pbba {

// What the storage manager and the media management interface throw: a
// ZnException whose message is the record's XML text (plus, for a failed
// command, its output after the closing tag), carrying a copy of the
// record's entries at the throw and that trailing text, so a caller reads
// what failed without parsing the message. Catch ZnException as before;
// test for this type to get the entries.
class PBBA_EXPORT ErrorRecordException : public ZnException {
 public:
  ErrorRecordException(const std::string& function, const PBBAError& record,
                       const std::string& trailer, const std::string& sourceFile, int line);
  ErrorRecordException(const ErrorRecordException&) = default;
  ErrorRecordException& operator=(const ErrorRecordException&) = default;
  ~ErrorRecordException() override;

  // The record's entries when thrown, oldest first; the last one is the
  // failure this exception reports.
  const std::list<ErrorDesc>& GetEntries() const { return m_Entries; }
  // What followed the record's text in the message ("" for most throws).
  const std::string& GetTrailer() const { return m_sTrailer; }

 private:
  std::list<ErrorDesc> m_Entries;
  std::string m_sTrailer;
};

// The entries of a caught exception: those it carries when it is an
// ErrorRecordException, else none.
PBBA_EXPORT const std::list<ErrorDesc>& ErrorEntriesOf(const ZnException& e);

}  // namespace pbba

#endif  // PBBA_FOUNDATION_PBBAERROR_H_
