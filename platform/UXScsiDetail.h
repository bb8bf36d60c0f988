// Helpers of the SCSI device library shared by its backends and tests.
#ifndef PBBA_PLATFORM_UXSCSIDETAIL_H_
#define PBBA_PLATFORM_UXSCSIDETAIL_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace pbba::detail {

// "H:C:T:L" -> the four numbers; false for any other text.
bool ParseScsiAddress(const std::string& text, uint64_t out[4]);
// Orders SCSI address texts by their four numbers (plain text order when
// either is not an address).
bool ScsiAddressLess(const std::string& a, const std::string& b);

// Removes leading and trailing blanks, tabs, line ends and NULs.
std::string TrimField(const std::string& text);

// The serial number of a VPD page 0x80 response: bytes 4 .. 4 + page length,
// bounded by the data. Empty for a response shorter than its header.
std::string SerialFromVpd80(const std::vector<uint8_t>& page);

// The CDB size the operation code's group implies (6, 10, 12 or 16), or 0
// for the groups whose size is vendor specific.
int CdbSizeForOpcode(uint8_t opcode);

// Sense data in words: "sense key: Illegal Request, Additional sense: Invalid field in cdb
// (asc 0x24, ascq 0x00)". Fixed and descriptor formats; other data is shown
// as hex.
std::string DescribeScsiSense(const uint8_t* sense, int length);
// Fixed-format sense data for a sense key and ASC/ASCQ (18 bytes).
std::vector<uint8_t> MakeFixedSense(uint8_t senseKey, uint8_t asc, uint8_t ascq);

// "0x12 (INQUIRY VPD 0x83)" style name of a command for messages.
std::string DescribeCdb(const unsigned char* cdb, int length);

// Allocation length of an INQUIRY command block (0 when it is too short).
int InquiryAllocationLength(const unsigned char* cdb, int length);
// True for an INQUIRY of a VPD page; *page gets the page code.
bool IsVpdInquiry(const unsigned char* cdb, int length, uint8_t* page);
// Copies at most min(bufferLength, limit) bytes of data into buffer;
// returns what was copied.
int CopyOut(const std::vector<uint8_t>& data, unsigned char* buffer, int bufferLength, int limit);
// Copies sense data into the caller's sense buffer (when there is one).
void CopySense(const std::vector<uint8_t>& from, unsigned char* sense, int senseLength);

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_UXSCSIDETAIL_H_
