// SHA-256 through OpenSSL's EVP interface, which uses the processor's SHA instructions where
// they exist. Contents are fed in pieces, so a file of any size is hashed without holding it in
// memory.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tarnwell {

// A running SHA-256. Belongs to one thread. Movable, non-copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Starts again as if nothing had been fed.
  void reset();
  // The digest of everything fed since the start (or the last reset) as 64 lower-case
  // hexadecimal characters; the hash then starts again.
  std::string hexFinal();

 private:
  evp_md_ctx_st* ctx_;
};

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);

// Lower-case hexadecimal text of bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace tarnwell
