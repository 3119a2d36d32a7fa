#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace tarnwell {

namespace {

// Fetched once: an explicit fetch spares every init the provider lookup.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// Failures here mean OpenSSL itself is broken (out of memory or no default provider);
// there is no sensible way to go on hashing.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  reset();
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) std::swap(ctx_, o.ctx_);
  return *this;
}

void Sha256::update(std::string_view data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

void Sha256::reset() { check(EVP_DigestInit_ex(ctx_, sha256Md(), nullptr)); }

std::string Sha256::hexFinal() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_, digest, &len));
  reset();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexFinal();
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

}  // namespace tarnwell
