// Offenders: what an invariant found wrong, collected and said as one
// breach that names the first few ("a; b; c; and n more"). One per check;
// not shared between threads.
#pragma once

#include <cstddef>
#include <string>

namespace chaos {

class Offenders {
 public:
  void Add(const std::string& what) {
    if (count_++ < kNamed) text_ += (text_.empty() ? "" : "; ") + what;
  }
  size_t Count() const { return count_; }
  std::string Breach() const {
    if (count_ <= kNamed) return text_;
    return text_ + "; and " + std::to_string(count_ - kNamed) + " more";
  }

 private:
  // How many offenders a breach names before "and n more".
  static constexpr size_t kNamed = 3;
  size_t count_ = 0;
  std::string text_;
};

}  // namespace chaos
