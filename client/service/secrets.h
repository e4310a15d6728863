// Secrets kept out of the configuration file: each password may be read from a file of its own
// or from a credential that systemd hands the service (LoadCredential=,
// LoadCredentialEncrypted=; $CREDENTIALS_DIRECTORY). Read once, as the configuration is read.
#pragma once

#include <string>

#include "infra/error.h"

namespace client {

/// The largest secret read from a file or a credential.
inline constexpr size_t kMaxSecretBytes = 64 * 1024;

/// Reads the secret in the file at `path`: its whole content less one line end ("\n" or
/// "\r\n") at its end, so that a file written by `echo` holds the password it shows. Refused:
/// a file that cannot be read, one that is not a regular file, an empty secret, one larger
/// than kMaxSecretBytes. The error names the file and the reason, never the content.
infra::Error readSecretFile(const std::string& path, std::string& secret);

/// Reads the credential `name` from `credentialsDirectory` (the value of
/// $CREDENTIALS_DIRECTORY; empty when the service was given none), as readSecretFile reads a
/// file. A name is one path component: no "/", not "." or "..".
infra::Error readCredential(const std::string& name, const std::string& credentialsDirectory,
                            std::string& secret);

/// `url` (scheme://user[:old]@host...) with `password`, percent-encoded, as the password of its
/// user information. An error when the URL names no user; the text never holds the password.
infra::Result<std::string> withUrlPassword(const std::string& url, const std::string& password);

}  // namespace client
