/*
 * Thin wrappers over OpenSSL that return raw bytes in strings. The two hashes share one helper,
 * and signing parses the PEM key anew on each call, with owning pointers that free the OpenSSL
 * objects on every return path.
 */
#include "storage/object_store/cloud/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <random>

namespace tavrin {

namespace {

std::string digest(const EVP_MD* md, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  // The length is passed because a digest may contain zero bytes, which would cut a C string
  // short.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256(ByteView data) { return digest(EVP_sha256(), data); }

std::string md5(ByteView data) { return digest(EVP_md5(), data); }

std::string hmac_sha256(ByteView key, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may hold a null pointer, which OpenSSL's HMAC setup can take as no new key. A
  // real address with length 0 says the key is empty.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string, std::string> rsa_sha256_sign(std::string_view pem, ByteView data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::unexpected(std::string("cannot allocate a key buffer"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return std::unexpected(std::string("the private key is not a readable PEM key"));
  // Without this check an elliptic curve key would go on to produce an ECDSA signature, which is
  // not RS256.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string("the private key is not an RSA key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return std::unexpected(std::string("cannot start an RS256 signature"));
  }
  size_t len = 0;
  // A null output buffer asks for the size alone; a 2048-bit key gives 256 bytes.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return std::unexpected(std::string("cannot size the RS256 signature"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data.data(),
                     data.size()) != 1) {
    return std::unexpected(std::string("RS256 signing failed"));
  }
  // The second call set len to the bytes really written, which may be fewer than the size first
  // reported.
  sig.resize(len);
  return sig;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The system source failed; fall back to a seeded engine so that names
    // built from this stay distinct (they carry no secret).
    std::random_device rd;
    for (auto& c : out) c = static_cast<char>(rd());
  }
  return out;
}

}  // namespace tavrin
