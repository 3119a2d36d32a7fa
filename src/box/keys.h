// Device keys and linking a computer to a Storage Box: this computer's Ed25519 key pair, its
// line in the box's ".ssh/authorized_keys", and the normalising of what the user typed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "box/sftp_store.h"

namespace tarnwell::box {

// A new Ed25519 key pair from the cryptographic random source: the private key in the OpenSSH
// private-key format (PEM armour, unencrypted, `comment` inside) and the public line.
struct KeyPair {
  std::string privateKey;
  std::string publicLine;
};
Result<KeyPair> GenerateKey(std::string_view comment);

// The public line of a private key: "type base64" (trimmed), a blank and `comment`. An
// unreadable key gives its parse error.
Result<std::string> PublicLine(std::string_view privateKey, std::string_view comment);

// The public key blob of a private key in the OpenSSH format or in a PEM form that OpenSSL
// reads. Encrypted keys are refused.
Result<std::string> parsePrivateKey(std::string_view privateKey);

// The comment of this system in an authorized-keys line: the last of at least three
// blank-separated fields when it starts with "tarnwell-"; "" otherwise.
std::string keyComment(std::string_view line);

// The lines of the box's ".ssh/authorized_keys", trimmed, without empty lines. A missing file
// gives no lines. Errors: "read authorized_keys: %w"; a line longer than 1 MiB is an error.
Result<std::vector<std::string>> readAuthorized(const Context& ctx, SFTP& conn);
// Replaces ".ssh/authorized_keys" atomically with `lines`, each ended by "\n" (an empty list
// writes one "\n"); ".ssh" is created with mode 0700 and the file gets 0600 (errors of the mode
// changes are ignored). Errors: that of creating ".ssh" as is, "write authorized_keys: %w".
Result<void> writeAuthorized(const Context& ctx, SFTP& conn, const std::vector<std::string>& lines);

// Puts `line` at the end of the authorized keys, replacing any earlier line with the same key
// comment; lines of other devices and the user's own keys stay. The file is read back after
// writing, and written once more when the line is missing (another computer wrote at the same
// moment). Errors: "key line has no comment", and those of reading and writing.
Result<void> InstallKey(const Context& ctx, SFTP& conn, std::string_view line);

// Drops every line with this key comment. Returns false without writing when there was none.
Result<bool> RemoveKey(const Context& ctx, SFTP& conn, std::string_view comment);

// The host suffixes of the provider's storage boxes and backup spaces.
inline constexpr std::string_view kStorageBoxSuffix = "your-storagebox.de";
inline constexpr std::string_view kBackupSpaceSuffix = "your-backup.de";

// Turns what the user typed into the host and user name to connect with. Errors: "the server
// should look like u12345.your-storagebox.de", "the username should look like u12345 or
// u12345-sub1".
struct BoxAddress {
  std::string host;
  std::string user;
};
Result<BoxAddress> NormalizeStorageBox(std::string_view server, std::string_view user);

// Links this computer to a box: dials with the password (accepting the presented host key),
// installs `publicLine`, creates `folder`, closes the connection and returns the host key that
// the box presented, to be pinned for later connections. `port` is the SSH port (the box's is
// 23). Errors: "enter the Storage Box password", a dial error as is, "install key: %w",
// "create <folder> folder: %w".
Result<std::string> Link(const Context& ctx, std::string_view host, std::string_view user,
                         std::string_view password, std::string_view publicLine, std::string_view folder,
                         int port = 23);

}  // namespace tarnwell::box
