/*
 * Carries an error's origin, message and code; the SCSI variant adds no data of its own but can be
 * caught separately.
 */
#include "pbba/platform/ZnException.h"

ZnException::ZnException(const std::string& function, const std::string& message,
                         const std::string& sourceFile, int line, int code)
    : m_sFunction(function),
      m_sMessage(message),
      m_sSourceFile(sourceFile),
      m_iLine(line),
      m_iCode(code) {}

ZnException::~ZnException() = default;

// The pointer refers to this object's message and must not outlive it.
const char* ZnException::what() const noexcept { return m_sMessage.c_str(); }

ZnScsiException::ZnScsiException(const std::string& function, const std::string& message,
                                 const std::string& sourceFile, int line, int code)
    : ZnException(function, message, sourceFile, line, code) {}

ZnScsiException::~ZnScsiException() = default;
