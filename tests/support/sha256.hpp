// Incremental SHA-256, to compare the two ends of a long transfer without
// keeping the bytes.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "packet/bytes.hpp"

namespace nb::test {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(ByteSpan data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    bytes_ += data.size();
  }
  std::array<uint8_t, 32> finish() {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  uint64_t bytes_ = 0;
};

}  // namespace nb::test
