// CAutoMemory<T>: an owned heap array and its allocated element count.
// Copies are deep. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

template <typename T>
class CAutoMemory {
 public:
  CAutoMemory() = default;
  CAutoMemory(const CAutoMemory& other) { CopyFrom(other); }
  CAutoMemory(CAutoMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  CAutoMemory& operator=(const CAutoMemory& other) {
    if (this != &other) {
      Free();
      CopyFrom(other);
    }
    return *this;
  }
  CAutoMemory& operator=(CAutoMemory&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~CAutoMemory() { Free(); }

  // Replaces the array by `count` value-initialised elements (none for 0).
  void Allocate(size_t count) {
    Free();
    if (count == 0) return;
    data_ = new T[count]();
    size_ = count;
  }
  void Free() {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
  }

  T* Ptr() { return size_ != 0 ? data_ : nullptr; }
  // The data, or null while nothing is allocated.
  const T* Ptr_const() const { return size_ != 0 ? data_ : nullptr; }
  size_t Size() const { return size_; }

 private:
  void CopyFrom(const CAutoMemory& other) {
    if (other.size_ == 0) return;
    data_ = new T[other.size_];
    for (size_t i = 0; i < other.size_; ++i) data_[i] = other.data_[i];
    size_ = other.size_;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
};
