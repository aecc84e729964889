// Casts for printing counts with "%llu" and "%u".
#pragma once

namespace txcast {

// The value unchanged, as unsigned long long.
template <typename T>
unsigned long long llu(T v) {
  return static_cast<unsigned long long>(v);
}

// The low 32 bits of the value.
template <typename T>
unsigned int u(T v) {
  return static_cast<unsigned int>(v);
}

}  // namespace txcast
