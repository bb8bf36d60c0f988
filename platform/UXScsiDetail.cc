// Helpers of the SCSI device library shared by its backends: address and
// field text, command and sense descriptions, response copies. Stateless and
// free of I/O, so a backend outside the library may carry its own copy.
#include "platform/UXScsiDetail.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <scsi/sg_lib.h>

namespace pbba::detail {

// Accepts exactly four decimal numbers joined by colons: "2:0:1:0" passes, "2:0:1" fails for want
// of a third colon and "2:0:1:0x" at the final length check. On failure out may be partly filled.
bool ParseScsiAddress(const std::string& text, uint64_t out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Ensures that value * 10 + 9 still fits, whatever the next digit is. This turns away the
      // last few 64-bit numbers too, those from 18446744073709551610 up.
      if (value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
      ++pos;
    }
    out[i] = value;
    if (i < 3) {
      if (pos >= text.size() || text[pos] != ':') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

bool ScsiAddressLess(const std::string& a, const std::string& b) {
  uint64_t x[4], y[4];
  if (ParseScsiAddress(a, x) && ParseScsiAddress(b, y)) {
    return std::lexicographical_compare(x, x + 4, y, y + 4);
  }
  // Plain text order when either name is not an address.
  return a < b;
}

std::string TrimField(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::string out = text;
  // NUL padding counts as blank here, at both ends; blanks inside the text stay.
  while (!out.empty() && (out.back() == '\0' || strchr(blanks, out.back()) != nullptr)) {
    out.pop_back();
  }
  size_t start = 0;
  while (start < out.size() && (out[start] == '\0' || strchr(blanks, out[start]) != nullptr)) {
    ++start;
  }
  return out.substr(start);
}

std::string SerialFromVpd80(const std::vector<uint8_t>& page) {
  if (page.size() < 4) return std::string();
  // Bytes 2 and 3 hold the length, high byte first, and the text starts at byte 4. With 0x00 0x08
  // the serial number is bytes 4 to 11; a page cut short gives what it has.
  size_t length = (static_cast<size_t>(page[2]) << 8) | page[3];
  size_t end = std::min(page.size(), 4 + length);
  return std::string(page.begin() + 4, page.begin() + static_cast<std::ptrdiff_t>(end));
}

int CdbSizeForOpcode(uint8_t opcode) {
  // The top three bits select the command group: 0x12 is group 0 with 6 bytes, 0x28 group 1 with
  // 10, 0x9e group 4 with 16 and 0xa0 group 5 with 12. The remaining groups give 0, meaning no
  // known size.
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    case 5:
      return 12;
    default:
      return 0;
  }
}

std::string DescribeScsiSense(const uint8_t* sense, int length) {
  struct sg_scsi_sense_hdr header;
  if (sense == nullptr || length <= 0 || !sg_scsi_normalize_sense(sense, length, &header)) {
    std::string hex;
    char byte[4];
    // Shows at most 32 bytes, and none for a null pointer, so the brackets may be empty.
    for (int i = 0; sense != nullptr && i < length && i < 32; ++i) {
      snprintf(byte, sizeof(byte), i ? " %02x" : "%02x", sense[i]);
      hex += byte;
    }
    return "sense data not decodable [" + hex + "]";
  }
  char key[128];
  char additional[256];
  sg_get_sense_key_str(header.sense_key, sizeof(key), key);
  sg_get_asc_ascq_str(header.asc, header.ascq, sizeof(additional), additional);
  char text[512];
  snprintf(text, sizeof(text), "sense key: %s, %s (asc 0x%02x, ascq 0x%02x)", key, additional,
           header.asc, header.ascq);
  return text;
}

std::vector<uint8_t> MakeFixedSense(uint8_t senseKey, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> sense(18, 0);
  // Fixed-format sense data for a current error. Byte 7 counts the bytes that follow it: 18 in all
  // less the first 8 is 10.
  sense[0] = 0x70;
  sense[2] = senseKey & 0x0f;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

std::string DescribeCdb(const unsigned char* cdb, int length) {
  if (cdb == nullptr || length <= 0) return "(no command)";
  char text[64];
  // The length is tested before byte 2 is read; a shorter INQUIRY is described without its page.
  if (cdb[0] == 0x12 && length >= 3 && (cdb[1] & 0x01)) {
    snprintf(text, sizeof(text), "0x12 (INQUIRY VPD 0x%02x)", cdb[2]);
  } else if (cdb[0] == 0x12) {
    snprintf(text, sizeof(text), "0x12 (INQUIRY)");
  } else if (cdb[0] == 0x9e && length >= 2 && (cdb[1] & 0x1f) == 0x10) {
    snprintf(text, sizeof(text), "0x9e (READ CAPACITY(16))");
  } else {
    snprintf(text, sizeof(text), "0x%02x", cdb[0]);
  }
  return text;
}

// Allocation length of an INQUIRY command block.
int InquiryAllocationLength(const unsigned char* cdb, int length) {
  if (length < 5) return 0;
  // High byte first: 0x00 0xff is 255. A block too short to hold the field gives 0, which makes
  // CopyOut copy nothing.
  return (cdb[3] << 8) | cdb[4];
}

bool IsVpdInquiry(const unsigned char* cdb, int length, uint8_t* page) {
  if (cdb == nullptr || length < 6 || cdb[0] != 0x12 || (cdb[1] & 0x01) == 0) return false;
  *page = cdb[2];
  return true;
}

// Copies at most `limit` bytes of data into buffer; returns what was copied.
int CopyOut(const std::vector<uint8_t>& data, unsigned char* buffer, int bufferLength, int limit) {
  // The smallest of data size, bufferLength and limit wins: 20 bytes of data, a buffer of 64 and a
  // limit of 12 give 12. A null buffer receives nothing, yet the count is still returned.
  int n = static_cast<int>(data.size());
  n = std::min(n, bufferLength);
  n = std::min(n, limit);
  if (n > 0 && buffer != nullptr) memcpy(buffer, data.data(), static_cast<size_t>(n));
  return n;
}

void CopySense(const std::vector<uint8_t>& from, unsigned char* sense, int senseLength) {
  if (sense == nullptr || senseLength <= 0) return;
  // Bytes of sense beyond the copied ones keep their old contents.
  int n = std::min(static_cast<int>(from.size()), senseLength);
  memcpy(sense, from.data(), static_cast<size_t>(n));
}

}  // namespace pbba::detail
