// CfgFileInterface: the configuration file store, the one way this library
// persists anything.
//
// A store is bound to a base directory and keeps each value as a small file
// named by its key: base directory + PathSeparator + name, joined exactly as
// given (names may carry subdirectories made with CreateDirectory). Snapshots,
// delta lists, error records and block device stamps are all directories of
// such files and are read back by later runs, so the value forms below are a
// persisted format:
//
//   string        the bytes as given, no newline; read back up to (not
//                 including) the first white-space character, so an empty
//                 file or one that starts with white space reads as "".
//   uint32/64     decimal, no sign, no padding, no newline; read back by
//                 stream extraction without skipping white space: a file that
//                 does not start with a number reads as 0, a number beyond the
//                 range reads as the type's maximum.
//   list          every entry followed by "\n"; read back as the
//                 white-space-separated words of the whole file.
//   map           read only: one "descriptor value" pair per line, blank lines
//                 skipped, extra words ignored, the last line of a descriptor
//                 wins.
//
// Construction never fails. If the base directory neither exists nor can be
// created (only its last component is made, with mkdir and the given mode),
// the store is "not ready": CreateDirectory, UnlinkFile, UnlinkDirectory,
// CheckFileExists and CheckDirectoryExists then refuse with error number 2.
// Value reads and writes ignore that state and simply fail to open the file.
//
// Results are 0 for success and -1 for failure unless a method says otherwise.
// The `error` out-parameters receive an operating-system error number: 0 on
// success, 2 (ENOENT) when not ready or when the expected entry is absent, 17
// (EEXIST) when the directory to create already exists, otherwise the errno of
// the failing call. Nothing throws; every failure is also logged.
//
// A store is used by one thread at a time. Two stores on one directory do not
// coordinate; the last writer of a file wins. Files are never locked and never
// removed on destruction.
#ifndef PBBA_FOUNDATION_CFGFILEINTERFACE_H_
#define PBBA_FOUNDATION_CFGFILEINTERFACE_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <pbba/export.h>
#include <pbba/platform/EvDebug.h>

// Separator placed between a directory and a name in every path the library
// builds.
PBBA_EXPORT extern const std::string PathSeparator;  // "/"

// Log name every object of the library takes its log id from.
PBBA_EXPORT extern const std::string sLogFileName;  // "ZNPBBA"

class PBBA_EXPORT CfgFileInterface {
 public:
  // Binds the store to `directory` (used as given) and creates it with
  // `mode` (subject to the umask). An existing directory is fine; any other
  // failure leaves the store not ready.
  CfgFileInterface(const std::string& directory, uint32_t mode);

  // A new store on other's directory and mode, with a log handle of its own;
  // the directory is made again as the constructor does.
  CfgFileInterface(const CfgFileInterface& other);

  // Rebinds to other's directory and mode and makes the directory again; the
  // store is ready afterwards unless that fails. The log handle is kept.
  CfgFileInterface& operator=(const CfgFileInterface& other);

  ~CfgFileInterface();

  // Rebinds to `directory` and creates it. Returns 0 when the directory
  // exists afterwards (already existing counts), else -1 and the store is
  // not ready.
  int SetNewCfgDir(const std::string& directory, uint32_t mode);

  // Full-path helpers. MakeDirectoryInternal creates only the last component:
  // -1 with error 17 when a directory is already there, -1 with the mkdir
  // errno on failure, 0 with error 0 when created.
  int MakeDirectoryInternal(const std::string& path, uint32_t mode, int& error);
  // stat (following links) of a full path: true when it is a directory / a
  // regular file. error is 0 when stat worked, else its errno.
  bool CheckDirectoryInternal(const std::string& path, int& error);
  bool CheckFileInternal(const std::string& path, int& error);

  // Creates the subdirectory `name`. An existing directory gives 0 with
  // error 17; a non-directory of that name gives -1 with error 17, so test
  // the result, not the error number alone.
  int CreateDirectory(const std::string& name, uint32_t mode, int& error);

  // Removes the regular file `name`; anything else (absent, a directory)
  // gives -1 with error 2.
  int UnlinkFile(const std::string& name, int& error);

  // Removes the empty directory `name`; a non-directory gives -1 with error
  // 2, a non-empty directory -1 with the system's errno (39, ENOTEMPTY).
  int UnlinkDirectory(const std::string& name, int& error);

  // Whether `name` is a regular file / a directory. When not ready, nothing
  // is checked: the result is false and error is 2.
  bool CheckFileExists(const std::string& name, int& error);
  bool CheckDirectoryExists(const std::string& name, int& error);

  // Writers write the value into a new file beside the old one (a dot-file
  // of the same directory), check every write and the close, and rename it
  // over the old one: a reader finds the whole old value or the whole new
  // one. 0 when the new value is in place; -1 (logged, with errno set) when
  // anything failed, such as a full disk, and then the old file is left as
  // it was. A name held by anything but a regular file or a link to one (a
  // dangling link, a directory, a device node) is refused the same way.
  // Pass numbers as uint32_t or uint64_t exactly; plain int literals are
  // ambiguous.
  int WriteToFile(const std::string& name, const std::string& value);
  int WriteToFile(const std::string& name, const std::list<std::string>& values);
  int WriteToFile(const std::string& name, uint32_t value);
  int WriteToFile(const std::string& name, uint64_t value);

  // String and number readers: 0 and the value replaced when the file opens,
  // -1 and the value left unchanged when it does not. Malformed content is not
  // a failure (see the value forms above).
  int ReadFromFile(const std::string& name, std::string& value);
  int ReadFromFile(const std::string& name, uint32_t& value);
  int ReadFromFile(const std::string& name, uint64_t& value);

  // List and map readers empty the output first and always return 0; a file
  // that cannot be opened leaves the output empty. A map line holding only
  // white space carries no descriptor and adds nothing.
  int ReadFromFile(const std::string& name, std::list<std::string>& values);
  int ReadFromFile(const std::string& name, std::map<std::string, std::string>& values);

 private:
  std::string FullPath(const std::string& name) const;
  int WriteWhole(const std::string& path, const std::string& text);
  // Stores directory and mode, clears the not-ready flag and makes the
  // directory; returns false (and sets the flag) when it is unusable. Errors
  // are logged under `function`.
  bool Bind(const char* function, const std::string& directory, uint32_t mode);
  bool MakeBaseDirectory(const char* function);
  // UnlinkFile and UnlinkDirectory: `kind` ("file" or "directory") names the
  // entry in the log lines under `function`.
  int UnlinkEntry(const char* function, const char* kind, bool directory, const std::string& name,
                  int& error);
  void InitLog(int64_t value);

  std::string m_sCfgDir;
  uint32_t m_uMode;
  bool m_bNotReady;
  EvDebug m_Log;
  EvDebugFileInstance m_LogInstance;
};

#endif  // PBBA_FOUNDATION_CFGFILEINTERFACE_H_
