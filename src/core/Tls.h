// The server side of TLS: one context per certificate file, created on first use under a lock and
// kept for the life of the process. Only TLS 1.2 and later are accepted. The internal mode (no
// certificate file configured) uses a PEM file of its own in the configuration directory, which is
// created with a self-signed certificate when it is missing; no key is ever built into the program.
#pragma once

#include <openssl/types.h>

#include "core/String.h"

namespace vz {

// Name of the internal-mode certificate and key file in the configuration directory.
inline constexpr const char* kInternalCertificateName = "internal-cert.pem";

// Where the internal-mode PEM file lives (normally configDir + "/" + kInternalCertificateName).
// Set by the configuration before the first TLS connection.
void setInternalCertificateFile(const String& path);
String getInternalCertificateFile();

// When path does not exist, writes a new RSA 2048 key and a self-signed certificate for commonName
// (the host name when empty), valid for ten years, to path with mode 600, and logs that it did.
// Returns true when it created the file. Throws when the file cannot be made.
bool ensureSelfSignedCertificate(const String& path, const String& commonName = String());

// The shared context for certificateFile, which holds both certificate and private key in PEM form;
// an empty name means the internal mode's file (created first if missing). Throws
// "SSL_CTX_new failed" or a text naming the file when it cannot be loaded; nothing is cached then,
// so a later connection tries again.
SSL_CTX* tlsServerContext(const String& certificateFile);

}  // namespace vz
