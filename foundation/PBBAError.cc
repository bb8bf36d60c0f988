// The error record and its fixed table of codes and descriptions. The table
// texts and the XML layout reach callers verbatim; keep them byte for byte.

#include "pbba/foundation/PBBAError.h"

#include <cstdio>

#include "foundation/PushAndThrow.h"

// PBBA_OK with both texts empty; a table row left without an initializer would hold exactly this
// value.
ErrorDesc::ErrorDesc() : m_iError(PBBA_OK) {}

// The rows of ErrorTable give only code and description; the reason is filled in per failure, when
// PushError() builds an entry.
ErrorDesc::ErrorDesc(PBBAErrorCodes code, const std::string& desc, const std::string& reason)
    : m_iError(code), m_sDesc(desc), m_sReason(reason) {}

// Built ahead of the library's other static objects so that a record pushed
// during another unit's static initialisation still finds its description.
__attribute__((init_priority(101))) const ErrorDesc ErrorTable[pbba::kPBBAErrorCodeCount] = {
    {PBBA_OK, "OK"},
    {PBBA_INIT_INSTANCE_FAILED, "Failed to Initialize Instance"},
    {PBBA_CONNECT_MEDIA_SERVICE_FAILED, "Failed to Connect to Orvane"},
    {PBBA_NODE_NAME_FROM_REGISTRY_FAILED, "Failed to extract Ferrand node name from registry"},
    {PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "Failed to configure disk library"},
    {PBBA_MEMORY_ALLOCATION_FAILED, "Memory allocation failed"},
    {PBBA_INIT_APPLIANCE_FAILED, "Failed to initialize appliance"},
    {PBBA_DUMP_CONFIG_FAILED, "Failed to dump the current storage configuration"},
    {PBBA_PARSE_CONFIG_FAILED, "Failed to parse the current storage configuration"},
    {PBBA_CREATE_MOUNT_PATH_FAILED, "Failed to create the mount path"},
    {PBBA_CREATE_DIRECTORY_FAILED, "Failed to create the directory"},
    {PBBA_FORMAT_BLKDEV_FAILED, "Failed to format the block device"},
    {PBBA_UPDATE_SYSTEM_FILES_FAILED, "Failed to update the system configuration files"},
    {PBBA_CREATE_FILE_SYSTEM_FAILED, "File system creation failed"},
    {PBBA_MOUNT_BLKDEV_FAILED, "Failed to mount block device"},
    {PBBA_OPEN_FILE_FAILED, "Failed to open file"},
    {PBBA_NODE_NAME_INVALID, "Ferrand Node name invalid"},
    {PBBA_ADD_MOUNT_PATH_FAILED, "Failed to add MountPath to DiskLibrary"},
    {PBBA_INVALID_POINTER, "Invalid Pointer"},
    // Differs from code 17 only in the case of one letter; callers match on
    // both texts, so neither may be "corrected".
    {PBBA_ADD_MOUNT_PATH_TO_LIBRARY_FAILED, "Failed to add Mountpath to DiskLibrary"},
    {PBBA_GET_VOLUME_UID_FAILED, "Failed to get UID for the volume"},
    {PBBA_EXTRACT_NODE_FAILED, "Failed to Extract Ferrand"},
    {PBBA_CONFIGURE_BLKDEV_FAILED, "Failed to Configure Block Device"},
    {PBBA_MOUNT_PATH_IN_LIBRARY, "Mount path already part of disk library"},
    {PBBA_DECONFIGURE_MOUNT_PATH_FAILED, "Failed to deconfigure mount path"},
    {PBBA_PROCESS_DATAPATH_FAILED, "Failed to process DataPath block device"},
    {PBBA_DUMP_BLKDEV_INFO_FAILED, "Failed to dump block device information"},
    {PBBA_LIBRARY_ON_OTHER_NODE, "Maglib already exists on a different Ferrand"},
    {PBBA_NOT_DISK_ARRAY_LIBRARY, "Not a Disk Array maglib"},
    {PBBA_EXTRACT_BLKDEV_INFO_FAILED, "Failed to extract block device information"},
    {PBBA_GET_FS_TYPES_FAILED, "Failed to get file system types list"},
    {PBBA_GET_FS_ARGS_FAILED, "Failed to get file system arguments list"},
    {PBBA_UNMOUNT_BLKDEV_FAILED, "Failed to unmount block device"},
    {PBBA_RECOVER_BLKDEV_FAILED, "Failed to recover PBBA block device"},
    {PBBA_PROCESS_DDB_FAILED, "Failed to process DDB block device"},
    {PBBA_DDB_MOUNT_PATH_INVALID, "DDB MountPath is not a valid file system path"},
    {PBBA_CREATE_DISK_LIBRARY_FAILED, "Failed to create disk library"},
    {PBBA_GET_DATAPATH_FS_ARGS_FAILED, "Failed to get datapath file system arguments"},
    {PBBA_FIND_DISK_DEVICE_FAILED, "Failed to find the disk device for device id"},
    {PBBA_WRITE_FILE_FAILED, "Failed to write to file"},
    {PBBA_READ_FILE_FAILED, "Failed to read from file"},
    {PBBA_SAVE_BLKDEV_INFO_FAILED, "Failed to save block device info"},
};

namespace pbba::detail {
namespace {

// Each element goes through a buffer of this size, so readers of the text
// see at most 4095 characters of one element (a cut element also loses its
// closing tag).
constexpr size_t kElementBufferSize = 4096;

void AppendCode(std::string& out, PBBAErrorCodes code) {
  char buf[kElementBufferSize];
  // The # flag puts 0x before every value but zero, so code 17 reads 0x11 while PBBA_OK reads a
  // bare 0.
  std::snprintf(buf, sizeof buf, "<m_iError>%#x</m_iError>", static_cast<unsigned>(code));
  out += buf;
}

void AppendDesc(std::string& out, const std::string& desc) {
  char buf[kElementBufferSize];
  // The tags take 19 characters, so a description of up to 4076 characters comes through whole.
  // Nothing is escaped here: the text goes in as it stands.
  std::snprintf(buf, sizeof buf, "<m_sDesc>%s</m_sDesc>", desc.c_str());
  out += buf;
}

void AppendReason(std::string& out, const std::string& reason) {
  char buf[kElementBufferSize];
  // The tags take 23 characters, so a reason is whole up to 4072 characters. Passing c_str() also
  // ends the text at an embedded NUL, whatever size() says.
  std::snprintf(buf, sizeof buf, "<m_sReason>%s</m_sReason>", reason.c_str());
  out += buf;
}

}  // namespace
}  // namespace pbba::detail

// The store is opened from the parameters, not from the members, so the order in which the members
// are declared does not matter. Directory and mode are kept as well because the copy constructor
// needs them to open a store of its own.
PBBAError::PBBAError(const std::string& errorDirectory, uint32_t mode)
    : m_ErrorStore(errorDirectory, mode), m_sErrorDir(errorDirectory), m_uMode(mode) {}

// The new record opens its own store on the same directory and mode instead of copying the other's
// store. The entries are copied, so later pushes onto one record do not show in the other.
PBBAError::PBBAError(const PBBAError& other)
    : m_ErrorStore(other.m_sErrorDir, other.m_uMode),
      m_sErrorDir(other.m_sErrorDir),
      m_uMode(other.m_uMode),
      m_ErrorList(other.m_ErrorList) {}

PBBAError& PBBAError::operator=(const PBBAError& other) {
  if (this == &other) {
    // Rebinding to its own directory still makes the directory again.
    m_ErrorStore = other.m_ErrorStore;
    // Leaving here protects the entries: further down, clear() would empty the source too, since
    // both names mean one list.
    return *this;
  }
  m_ErrorStore = other.m_ErrorStore;
  m_sErrorDir = other.m_sErrorDir;
  m_uMode = other.m_uMode;
  m_ErrorList.clear();
  // Keeps the source's order, oldest entry first, which is the order ToString() prints.
  m_ErrorList.insert(m_ErrorList.end(), other.m_ErrorList.begin(), other.m_ErrorList.end());
  return *this;
}

PBBAError::~PBBAError() = default;

// Adds to the end and never merges: pushing the same code twice gives two entries, and earlier
// ones stay.
void PBBAError::PushError(PBBAErrorCodes code, const std::string& reason) {
  // The code is used as the table position, so row n must hold the code numbered n. A new code
  // needs its row at exactly that place.
  const int row = static_cast<int>(code);
  if (row < 0 || row >= pbba::kPBBAErrorCodeCount) {
    // Not a code of ours: keep the entry and its reason, but do not read
    // past the table for a description.
    m_ErrorList.emplace_back(code, std::string(), reason);
    return;
  }
  // The stored code comes from the row, not from the argument, so a misplaced row would change the
  // recorded number as well as the text.
  m_ErrorList.emplace_back(ErrorTable[row].m_iError, ErrorTable[row].m_sDesc, reason);
}

// All entries share one root element and have no element of their own: each adds code, description
// and reason in that order, and a reader has to split the sequence into threes. An empty record
// gives just the root tags with the blank between them.
std::string PBBAError::ToString() const {
  std::string out = "<ErrorDesc> ";
  for (const ErrorDesc& entry : m_ErrorList) {
    pbba::detail::AppendCode(out, entry.m_iError);
    pbba::detail::AppendDesc(out, entry.m_sDesc);
    pbba::detail::AppendReason(out, entry.m_sReason);
  }
  out += "</ErrorDesc>";
  return out;
}

// The entries stay in place afterwards, so a record can be serialized again after more pushes.
void PBBAError::Serialize(const std::string& fileName) {
  m_ErrorStore.WriteToFile(fileName, ToString());
}

namespace pbba {

// The text is rendered during construction, so entries pushed later do not reach it. The trailer
// lands after the closing root tag, outside the XML, and is also kept by itself.
ErrorRecordException::ErrorRecordException(const std::string& function, const PBBAError& record,
                                           const std::string& trailer,
                                           const std::string& sourceFile, int line)
    : ZnException(function, record.ToString() + trailer, sourceFile, line, -1),
      m_Entries(record.GetEntries()),
      m_sTrailer(trailer) {}

ErrorRecordException::~ErrorRecordException() = default;

// Accepts any ZnException; one that carries no record yields an empty list, so callers need no
// type check of their own.
const std::list<ErrorDesc>& ErrorEntriesOf(const ZnException& e) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::list<ErrorDesc> kNone;
  const auto* recorded = dynamic_cast<const ErrorRecordException*>(&e);
  return recorded != nullptr ? recorded->GetEntries() : kNone;
}

namespace detail {

void ThrowRecord(const PBBAError& error, const char* function, const char* sourceFile, int line,
                 const std::string& trailer) {
  throw ErrorRecordException(function, error, trailer, sourceFile, line);
}

void PushAndThrow(PBBAError& error, PBBAErrorCodes code, const std::string& reason,
                  const char* function, const char* sourceFile, int line,
                  const std::string& trailer) {
  // Must come before the throw, as the exception takes its text and entries from the record at
  // that moment. The entry also remains in the caller's record once the exception is caught.
  error.PushError(code, reason);
  ThrowRecord(error, function, sourceFile, line, trailer);
}

}  // namespace detail
}  // namespace pbba
