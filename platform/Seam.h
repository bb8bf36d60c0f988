// The process-wide "current instance" slot behind every platform seam.
#ifndef PBBA_PLATFORM_SEAM_H_
#define PBBA_PLATFORM_SEAM_H_

#include <atomic>

namespace pbba::detail {

// Holds the installed instance of a seam; nullptr means the default. Set
// returns the previous instance, or the default when none was installed,
// so a caller can always forward to what was there before.
template <typename T>
class SeamSlot {
 public:
  T* Get(T* defaultInstance) const {
    T* current = m_current.load(std::memory_order_acquire);
    return current != nullptr ? current : defaultInstance;
  }
  T* Set(T* instance, T* defaultInstance) {
    T* previous = m_current.exchange(instance, std::memory_order_acq_rel);
    return previous != nullptr ? previous : defaultInstance;
  }

 private:
  std::atomic<T*> m_current{nullptr};
};

// The Default/Get/Set entry points of a seam whose default instance is a
// DefaultT. Slot and default are made on first use and never destroyed, so
// they still serve code that runs during static destruction.
template <typename T, typename DefaultT>
struct Seam {
  static SeamSlot<T>& Slot() {
    static SeamSlot<T>* slot = new SeamSlot<T>;
    return *slot;
  }
  static T* Default() {
    static T* instance = new DefaultT;
    return instance;
  }
  static T* Get() { return Slot().Get(Default()); }
  static T* Set(T* instance) { return Slot().Set(instance, Default()); }
};

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_SEAM_H_
