// The exception type the library throws to its callers.
//
// ZnException carries the throwing method's qualified name, a message (for
// the storage manager and the media interface: the XML text of the error
// record), the position of the throw and a code (always -1 from the
// library). what() returns the message. ZnScsiException marks a failed
// SCSI command.
#ifndef PBBA_PLATFORM_ZNEXCEPTION_H_
#define PBBA_PLATFORM_ZNEXCEPTION_H_

#include <exception>
#include <string>

#include <pbba/export.h>

class PBBA_EXPORT ZnException : public std::exception {
 public:
  ZnException(const std::string& function, const std::string& message,
              const std::string& sourceFile, int line, int code);
  ZnException(const ZnException&) = default;
  ZnException& operator=(const ZnException&) = default;
  ~ZnException() override;

  const std::string& getMessage() const { return m_sMessage; }
  const std::string& getFunction() const { return m_sFunction; }
  const std::string& getSourceFile() const { return m_sSourceFile; }
  int getLine() const { return m_iLine; }
  int getCode() const { return m_iCode; }
  const char* what() const noexcept override;

 private:
  std::string m_sFunction;
  std::string m_sMessage;
  std::string m_sSourceFile;
  int m_iLine;
  int m_iCode;
};

class PBBA_EXPORT ZnScsiException : public ZnException {
 public:
  ZnScsiException(const std::string& function, const std::string& message,
                  const std::string& sourceFile, int line, int code);
  ZnScsiException(const ZnScsiException&) = default;
  ZnScsiException& operator=(const ZnScsiException&) = default;
  ~ZnScsiException() override;
};

#endif  // PBBA_PLATFORM_ZNEXCEPTION_H_
