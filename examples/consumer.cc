// A minimal outside consumer of the installed library: includes the umbrella
// header, hashes an identifying string the way disk ids are made and renders
// an error record. Built by scripts/test-install against the install tree.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pbba/pbba.h>

int main() {
  const std::string id = "Hello, world!";
  uint32_t hash = 0;
  MurmurHash3_x86_32(id.data(), static_cast<int>(id.size()), 0x9747b28c, &hash);
  if (hash != 0x24884CBA) {
    std::fprintf(stderr, "consumer: unexpected hash %#x\n", hash);
    return 1;
  }

  const char* tmp = std::getenv("TMPDIR");
  PBBAError record(std::string(tmp ? tmp : "/tmp") + "/pbba-consumer-errors", 0755);
  record.PushError(PBBA_MEMORY_ALLOCATION_FAILED, "consumer");
  const std::string xml = record.ToString();
  const std::string want =
      "<ErrorDesc> <m_iError>0x5</m_iError><m_sDesc>Memory allocation failed</m_sDesc>"
      "<m_sReason>consumer</m_sReason></ErrorDesc>";
  if (xml != want) {
    std::fprintf(stderr, "consumer: unexpected text %s\n", xml.c_str());
    return 1;
  }
  std::printf("consumer ok: %08x %s\n", hash, xml.c_str());
  return 0;
}
