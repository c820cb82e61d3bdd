// Host addresses: unsigned 64-bit integers naming host-owned memory, trusted
// for the duration of a call.
#pragma once

#include <cstdint>

namespace zelmor {

template <typename T = float>
T* host_ptr(uint64_t addr) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

}  // namespace zelmor
