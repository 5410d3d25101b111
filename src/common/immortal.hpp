#pragma once

namespace ost {

// Storage for a process-wide value that is set up before any code runs and never torn down, so a
// thread still working at exit never meets a destroyed value. Use with constinit.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

}  // namespace ost
