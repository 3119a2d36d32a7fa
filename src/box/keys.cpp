#include "box/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "box/path.h"
#include "box/sftp_wire.h"

namespace tarnwell::box {

using sftp::base64;
using sftp::unbase64;

namespace {

std::string trim(std::string_view s) { return sftp::trimSpace(s); }

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kAuthorized = ".ssh/authorized_keys";
constexpr size_t kMaxLine = 1 << 20;

std::string sshString(std::string_view s) { return sftp::Fields().str(s).bytes(); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An SSH mpint of a big number (two's complement, big-endian, no needless leading zero).
std::string mpint(const BIGNUM* bn) {
  std::string b(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(b.data()));
  if (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80)) b.insert(b.begin(), '\0');
  return sshString(b);
}

// The public key blob of a key that OpenSSL read.
Result<std::string> publicBlob(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) {
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1) return fail("cannot read the Ed25519 public key");
    return sshString("ssh-ed25519") + sshString(std::string_view(reinterpret_cast<char*>(pub), len));
  }
  if (EVP_PKEY_is_a(key, "RSA")) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    if (n == nullptr || e == nullptr) {
      BN_free(n);
      BN_free(e);
      return fail("cannot read the RSA public key");
    }
    std::string blob = sshString("ssh-rsa") + mpint(e) + mpint(n);
    BN_free(n);
    BN_free(e);
    return blob;
  }
  return fail("unsupported key type");
}

int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<KeyPair> GenerateKey(std::string_view comment) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return fail("generate key: Ed25519 key generation failed");
  unsigned char pub[32], seed[32];
  size_t plen = sizeof pub, slen = sizeof seed;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &plen) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), seed, &slen) != 1) {
    return fail("generate key: cannot read the new key");
  }
  std::string_view pubv(reinterpret_cast<char*>(pub), plen);
  std::string blob = sshString("ssh-ed25519") + sshString(pubv);

  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return fail("generate key: no random bytes");
  }
  std::string priv = sftp::Fields()
                         .u32(check)
                         .u32(check)
                         .str("ssh-ed25519")
                         .str(pubv)
                         .str(std::string(reinterpret_cast<char*>(seed), slen) + std::string(pubv))
                         .str(comment)
                         .bytes();
  OPENSSL_cleanse(seed, sizeof seed);
  for (uint8_t pad = 1; priv.size() % 8 != 0; pad++) priv.push_back(char(pad));
  std::string container =
      std::string(kMagic) + sftp::Fields().str("none").str("none").str("").u32(1).str(blob).str(priv).bytes();
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = base64(container);
  OPENSSL_cleanse(container.data(), container.size());
  std::string pem = std::string(kBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += std::string(kEnd) + "\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return KeyPair{std::move(pem), "ssh-ed25519 " + base64(blob) + " " + std::string(comment)};
}

Result<std::string> parsePrivateKey(std::string_view privateKey) {
  std::string text = trim(privateKey);
  if (text.starts_with(kBegin)) {
    size_t end = text.find(kEnd);
    if (end == std::string::npos) return fail("ssh: no key found");
    auto data = TRY(unbase64(std::string_view(text).substr(kBegin.size(), end - kBegin.size())));
    if (!std::string_view(data).starts_with(kMagic)) return fail("ssh: invalid openssh private key format");
    sftp::Parser p(std::string_view(data).substr(kMagic.size()));
    std::string cipher(p.str()), kdf(p.str());
    p.str();
    uint32_t n = p.u32();
    std::string blob(p.str());
    std::string_view priv = p.str();
    if (!p.ok()) return fail("ssh: invalid openssh private key format");
    if (cipher != "none" || kdf != "none") return fail("ssh: this private key is passphrase protected");
    if (n != 1) return fail("ssh: multi-key files are not supported");
    sftp::Parser q(priv);
    uint32_t c1 = q.u32(), c2 = q.u32();
    std::string type(q.str());
    if (!q.ok() || c1 != c2) return fail("ssh: malformed OpenSSH key");
    sftp::Parser b(blob);
    if (std::string(b.str()) != type) return fail("ssh: malformed OpenSSH key");
    return blob;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  if (!bio) return fail("ssh: no key found");
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (!key) return fail("ssh: no key found");
  return publicBlob(key.get());
}

Result<std::string> PublicLine(std::string_view privateKey, std::string_view comment) {
  std::string blob = TRY(parsePrivateKey(privateKey));
  sftp::Parser p(blob);
  std::string type(p.str());
  return type + " " + base64(blob) + " " + std::string(comment);
}

std::string keyComment(std::string_view line) {
  auto f = sftp::splitFields(line);
  if (f.size() >= 3 && f.back().starts_with("tarnwell-")) return std::string(f.back());
  return "";
}

Result<std::vector<std::string>> readAuthorized(const Context& ctx, SFTP& conn) {
  auto data = ReadFile(ctx, conn, kAuthorized);
  if (!data) {
    if (IsNotExist(data.error())) return std::vector<std::string>{};
    return fail(Error::wrap("read authorized_keys", data.error()));
  }
  std::vector<std::string> lines;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) return fail("read authorized_keys: line longer than 1048576 bytes");
    std::string t = trim(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  return lines;
}

Result<void> writeAuthorized(const Context& ctx, SFTP& conn, const std::vector<std::string>& lines) {
  TRY(conn.MkdirAll(ctx, ".ssh"));
  (void)conn.Chmod(ctx, ".ssh", 0700);
  std::string data;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) data += "\n";
    data += lines[i];
  }
  data += "\n";
  auto w = WriteFile(ctx, conn, kAuthorized, data);
  if (!w) return fail(Error::wrap("write authorized_keys", w.error()));
  (void)conn.Chmod(ctx, kAuthorized, 0600);
  return {};
}

namespace {

// The authorized keys with every line of `comment` dropped and `add` (when not empty) appended.
std::vector<std::string> withoutComment(const std::vector<std::string>& lines, std::string_view comment,
                                        std::string_view add) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (keyComment(l) != comment) out.push_back(l);
  }
  if (!add.empty()) out.emplace_back(add);
  return out;
}

// Digits, at least one, at the front of s; false when there are none.
bool digits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  s.remove_prefix(n);
  return n > 0;
}

// A box user name: "u" and digits, optionally "-sub" and digits (a sub-account).
bool boxUser(std::string_view s) {
  if (!s.starts_with('u')) return false;
  s.remove_prefix(1);
  if (!digits(s)) return false;
  if (s.starts_with("-sub")) {
    s.remove_prefix(4);
    if (!digits(s)) return false;
  }
  return s.empty();
}

// A box host name: a box user name, a dot and one of the provider's two suffixes.
bool boxHost(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || !boxUser(s.substr(0, dot))) return false;
  std::string_view suffix = s.substr(dot + 1);
  return suffix == kStorageBoxSuffix || suffix == kBackupSpaceSuffix;
}

}  // namespace

Result<void> InstallKey(const Context& ctx, SFTP& conn, std::string_view lineIn) {
  std::string line = trim(lineIn);
  std::string comment = keyComment(line);
  if (comment.empty()) return fail("key line has no comment");
  // Two computers may rewrite the file at the same moment, one undoing the other. Reading back
  // and writing once more closes most of that window; the file has no lock on the box.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto lines = TRY(readAuthorized(ctx, conn));
    TRY(writeAuthorized(ctx, conn, withoutComment(lines, comment, line)));
    auto back = TRY(readAuthorized(ctx, conn));
    if (std::find(back.begin(), back.end(), line) != back.end()) return {};
  }
  return {};
}

Result<bool> RemoveKey(const Context& ctx, SFTP& conn, std::string_view comment) {
  auto lines = TRY(readAuthorized(ctx, conn));
  auto kept = withoutComment(lines, comment, "");
  if (kept.size() == lines.size()) return false;
  TRY(writeAuthorized(ctx, conn, kept));
  return true;
}

Result<BoxAddress> NormalizeStorageBox(std::string_view serverIn, std::string_view userIn) {
  std::string server = lower(trim(serverIn));
  std::string user = lower(trim(userIn));
  if (server.starts_with("sftp://")) {
    server.erase(0, 7);
  } else if (server.starts_with("ssh://")) {
    server.erase(0, 6);
  }
  if (size_t colon = server.find(':'); colon != std::string::npos) server.resize(colon);
  if (server.ends_with("/")) server.pop_back();
  if (server.empty() && !user.empty()) server = user + "." + std::string(kStorageBoxSuffix);
  if (!boxHost(server)) {
    return fail("the server should look like u12345." + std::string(kStorageBoxSuffix));
  }
  if (user.empty()) user = server.substr(0, server.find('.'));
  if (!boxUser(user)) return fail("the username should look like u12345 or u12345-sub1");
  return BoxAddress{server, user};
}

Result<std::string> Link(const Context& ctx, std::string_view host, std::string_view user,
                         std::string_view password, std::string_view publicLine, std::string_view folder,
                         int port) {
  if (password.empty()) return fail("enter the Storage Box password");
  SFTPConfig cfg;
  cfg.Host = std::string(host);
  cfg.Port = port;
  cfg.User = std::string(user);
  cfg.Password = std::string(password);
  auto conn = TRY(DialSFTP(ctx, cfg));
  auto done = [&](Result<std::string> r) {
    (void)conn->Close();
    return r;
  };
  if (auto r = InstallKey(ctx, *conn, publicLine); !r)
    return done(fail(Error::wrap("install key", r.error())));
  if (auto r = conn->MkdirAll(ctx, folder); !r) {
    return done(fail(Error::wrap("create " + std::string(folder) + " folder", r.error())));
  }
  return done(conn->HostKey());
}

}  // namespace tarnwell::box
