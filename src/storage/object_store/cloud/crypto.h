// Hashes, MACs and signatures the cloud signers need, over OpenSSL. Digests
// are returned as raw bytes in a std::string; hex_encode / base64_encode give
// their text forms.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace tavrin {

std::string sha256(ByteView data);
std::string md5(ByteView data);
std::string hmac_sha256(ByteView key, ByteView data);

// RSASSA-PKCS1-v1_5 with SHA-256 (JWT "RS256") of `data` with the private key
// in `pem` (PKCS#8 "BEGIN PRIVATE KEY" or PKCS#1 "BEGIN RSA PRIVATE KEY").
// Errors name what failed, never the key.
Result<std::string, std::string> rsa_sha256_sign(std::string_view pem, ByteView data);

// `n` bytes from the system's cryptographic random source.
std::string random_bytes(size_t n);

}  // namespace tavrin
