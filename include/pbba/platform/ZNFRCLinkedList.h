// ZNFRCLinkedList: a list of pointers handed out by the media configuration.
//
// A list is a copy: it holds pointers to objects that the media configuration
// owns. Destroying a list frees only its own nodes, never the elements, and
// an element stays valid for as long as the configuration that made it.
// Walk it with GetFirstNode() and GetNextNode(); both return null after the
// last element. A list and its cursor are used by one thread at a time.
#ifndef PBBA_PLATFORM_ZNFRCLINKEDLIST_H_
#define PBBA_PLATFORM_ZNFRCLINKEDLIST_H_

#include <cstddef>
#include <list>

template <class T>
class ZNFRCLinkedList {
 public:
  ZNFRCLinkedList() : m_Cursor(m_Elements.end()) {}
  ZNFRCLinkedList(const ZNFRCLinkedList& other)
      : m_Elements(other.m_Elements), m_Cursor(m_Elements.end()) {}
  ZNFRCLinkedList& operator=(const ZNFRCLinkedList& other) {
    m_Elements = other.m_Elements;
    m_Cursor = m_Elements.end();
    return *this;
  }
  ~ZNFRCLinkedList() = default;

  void Append(T* element) { m_Elements.push_back(element); }

  // Resets the cursor to the first element and returns it (null when empty).
  T* GetFirstNode() {
    m_Cursor = m_Elements.begin();
    return m_Cursor == m_Elements.end() ? nullptr : *m_Cursor;
  }
  // Advances the cursor; null once the list is exhausted (and stays null).
  T* GetNextNode() {
    if (m_Cursor == m_Elements.end()) return nullptr;
    ++m_Cursor;
    return m_Cursor == m_Elements.end() ? nullptr : *m_Cursor;
  }

  size_t GetCount() const { return m_Elements.size(); }
  bool IsEmpty() const { return m_Elements.empty(); }

 private:
  std::list<T*> m_Elements;
  typename std::list<T*>::iterator m_Cursor;
};

#endif  // PBBA_PLATFORM_ZNFRCLINKEDLIST_H_
