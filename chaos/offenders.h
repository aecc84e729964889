// Offenders: what breaks an invariant, collected while it is checked and
// said as one breach that names the first few. One thread; no failures.
#pragma once

#include <cstddef>
#include <string>

namespace chaos {

class Offenders {
 public:
  // How many offenders a breach names before "and n more".
  static constexpr size_t kNamed = 3;

  void Add(const std::string& what) {
    if (count_++ < kNamed) text_ += (text_.empty() ? "" : "; ") + what;
  }
  std::string Breach() const {
    if (count_ <= kNamed) return text_;
    return text_ + "; and " + std::to_string(count_ - kNamed) + " more";
  }

 private:
  size_t count_ = 0;
  std::string text_;
};

}  // namespace chaos
