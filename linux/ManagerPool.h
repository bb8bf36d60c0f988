// The storage managers of a run's workers (pbba::Activate,
// pbba::ProvisionMany), each sharing the run's discovery.
#ifndef PBBA_LINUX_MANAGERPOOL_H_
#define PBBA_LINUX_MANAGERPOOL_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pbba/linux/LumoraLinuxStorageManager.h>

namespace pbba::detail {

// A worker takes a manager for each device and gives it back when done with
// it, so no more are made (and set up, with their media connection) than
// work at once, however many devices the run has.
class Managers {
 public:
  Managers(LumoraLinuxStorageManager& discovered, std::string instance, std::string nodeName,
           std::string errorDir)
      : m_discovered(discovered),
        m_instance(std::move(instance)),
        m_nodeName(std::move(nodeName)),
        m_errorDir(std::move(errorDir)) {}
  // From a run's options: their instance, nodeName and errorDir.
  template <typename Options>
  Managers(LumoraLinuxStorageManager& discovered, const Options& options)
      : Managers(discovered, options.instance, options.nodeName, options.errorDir) {}

  class Lease {
   public:
    Lease(Managers& owner, std::unique_ptr<LumoraLinuxStorageManager> mgr)
        : m_owner(owner), m_mgr(std::move(mgr)) {}
    ~Lease() {
      if (!m_mgr) return;
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      m_owner.m_idle.push_back(std::move(m_mgr));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    LumoraLinuxStorageManager& operator*() const { return *m_mgr; }
    LumoraLinuxStorageManager* operator->() const { return m_mgr.get(); }
    // The manager is not given back but released: one whose work failed
    // may keep what it recorded of the failure.
    void Discard() { m_mgr.reset(); }

   private:
    Managers& m_owner;
    std::unique_ptr<LumoraLinuxStorageManager> m_mgr;
  };

  // An idle manager, or a new one; throws what setting one up throws.
  Lease Take() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_idle.empty()) {
        std::unique_ptr<LumoraLinuxStorageManager> mgr = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(*this, std::move(mgr));
      }
    }
    auto mgr = std::make_unique<LumoraLinuxStorageManager>(m_discovered, m_errorDir);
    mgr->Initialize(m_instance, m_nodeName, m_errorDir);
    return Lease(*this, std::move(mgr));
  }

 private:
  LumoraLinuxStorageManager& m_discovered;
  const std::string m_instance;
  const std::string m_nodeName;
  const std::string m_errorDir;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<LumoraLinuxStorageManager>> m_idle;
};

}  // namespace pbba::detail

#endif  // PBBA_LINUX_MANAGERPOOL_H_
