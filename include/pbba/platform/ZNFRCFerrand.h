// ZNFRCFerrand: a Ferrand node (an appliance) of the media configuration.
// Nodes are made with the administration API (pbba::MediaConfigAdmin) and
// looked up with ZNFRCMediaConfig::FindDBNode(name); the configuration owns
// them.
#ifndef PBBA_PLATFORM_ZNFRCFERRAND_H_
#define PBBA_PLATFORM_ZNFRCFERRAND_H_

#include <string>

#include <pbba/export.h>
#include <pbba/platform/ZNFRCObject.h>

class PBBA_EXPORT ZNFRCFerrand : public ZNFRCObject {
 public:
  static constexpr ZNFRCNodeType kNodeType = ZNFRC_NODE_FERRAND;
  ZNFRCFerrand();
  ~ZNFRCFerrand() override = default;

  const std::string& GetName() const { return m_sName; }

 private:
  friend class ZNFRCMediaConfig;
  std::string m_sName;
};

#endif  // PBBA_PLATFORM_ZNFRCFERRAND_H_
