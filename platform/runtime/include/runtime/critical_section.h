// Re-entrant critical sections and their scoped guard.
//
// TxCriticalSectionH is the lock itself; TxCriticalSection owns one and is
// what shared structures embed; TxCriticalSectionLock holds a section for a
// scope. The thread that holds a section may enter it again and must leave
// it as often as it entered. Sections are process-local and not copyable.
#pragma once

#include <mutex>
#include <new>

// The lock object behind a TxCriticalSection.
class TxCriticalSectionH {
 public:
  TxCriticalSectionH() = default;
  TxCriticalSectionH(const TxCriticalSectionH&) = delete;
  TxCriticalSectionH& operator=(const TxCriticalSectionH&) = delete;

  // wait true blocks until owned and returns true; wait false only tries and
  // returns whether the section is now owned by the caller.
  bool enter(bool wait);
  // Releases one entry of the calling thread, which must hold the section.
  void leave();

 private:
  std::recursive_mutex mu_;
};

class TxCriticalSection {
 public:
  // Throws the C string "Not enough memory to initialize TxCriticalSection"
  // when the lock object cannot be allocated.
  TxCriticalSection() : impl_(new (std::nothrow) TxCriticalSectionH()) {
    if (impl_ == nullptr) throw "Not enough memory to initialize TxCriticalSection";
  }
  ~TxCriticalSection() {
    if (impl_ != nullptr) delete impl_;
    impl_ = nullptr;
  }
  TxCriticalSection(const TxCriticalSection&) = delete;
  TxCriticalSection& operator=(const TxCriticalSection&) = delete;

  bool enter(bool wait) { return impl_->enter(wait); }
  void leave() { impl_->leave(); }

 private:
  TxCriticalSectionH* impl_;
};

// Holds a section from construction to destruction; a null section is held
// by nobody and released by nobody.
class TxCriticalSectionLock {
 public:
  explicit TxCriticalSectionLock(TxCriticalSection* section) : section_(section) {
    if (section_ != nullptr) section_->enter(true);
  }
  ~TxCriticalSectionLock() {
    if (section_ != nullptr) section_->leave();
  }
  TxCriticalSectionLock(const TxCriticalSectionLock&) = delete;
  TxCriticalSectionLock& operator=(const TxCriticalSectionLock&) = delete;

  // Leaves the held section (if any) first, then enters other (if not
  // null). Passing null releases early; the destructor then does nothing.
  void resetCriticalSection(TxCriticalSection* other) {
    if (section_ != nullptr) section_->leave();
    section_ = other;
    if (section_ != nullptr) section_->enter(true);
  }

 private:
  TxCriticalSection* section_;
};
