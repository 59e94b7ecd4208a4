// Wiping memory that held a key or a secret.
#include <string.h>

#include "seal/seal.hpp"

namespace seal {

void wipe(void* p, std::size_t n) noexcept {
    if (p && n) ::explicit_bzero(p, n);
}

}  // namespace seal
