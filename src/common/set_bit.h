// SetBit: sets one bit of a flag word in place.
#pragma once

namespace I2::Utils {

template <typename T>
void SetBit(T& flags, unsigned int bit) {
  flags = static_cast<T>(flags | (static_cast<T>(1) << bit));
}

}  // namespace I2::Utils
