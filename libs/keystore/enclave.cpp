/*
 * Answers for a platform without a hardware key store and converts DER ECDSA signatures to a
 * fixed-width form. platform() hands out one shared back end that keeps no keys, so lookups find
 * nothing and creating or signing fails. der_to_raw checks the outer SEQUENCE, then runs
 * take_integer twice over one shared position that must finish exactly at the end of the input.
 */
#include "keystore/enclave.hpp"

#include <algorithm>

namespace keystore::enclave {
namespace {

constexpr std::string_view kNone = "this computer has no Secure Enclave";

class NoEnclave final : public Backend {
 public:
  std::expected<KeyRef, Error> create(std::string_view) override {
    return std::unexpected(Error{Error::Kind::Enclave, "creating a key: " + std::string(kNone)});
  }
  // NotFound rather than Failed lets delete_hardware treat the key as already gone and succeed.
  Lookup find(std::string_view) override { return {Lookup::Status::NotFound, {}, {}}; }
  std::expected<void, Error> remove(KeyRef) override {
    return std::unexpected(Error{Error::Kind::Enclave, std::string(kNone)});
  }
  std::optional<Bytes> public_key(KeyRef) override { return std::nullopt; }
  std::expected<Bytes, Error> sign(KeyRef, ByteView) override {
    return std::unexpected(Error{Error::Kind::Enclave, std::string(kNone)});
  }
};

// One INTEGER at `pos`, right-aligned into `out`; advances `pos`.
bool take_integer(ByteView der, std::size_t& pos, std::uint8_t* out) {
  if (pos + 2 > der.size() || der[pos] != 0x02) {
    return false;
  }
  std::size_t len = der[pos + 1];
  pos += 2;
  // Checked before any content byte is read; 33 allows 32 bytes plus one sign zero.
  if (len < 1 || len > 33 || pos + len > der.size()) {
    return false;
  }
  std::size_t start = pos;
  const std::size_t end = pos + len;
  while (start < end && der[start] == 0) {
    ++start;
  }
  const std::size_t kept = end - start;
  if (kept > 32) {
    return false;
  }
  // For 02 01 05, kept is 1: 31 zeros are written, then 05 lands in out[31].
  std::fill_n(out, 32 - kept, 0);
  std::copy(der.begin() + static_cast<std::ptrdiff_t>(start),
            der.begin() + static_cast<std::ptrdiff_t>(end), out + (32 - kept));
  pos = end;
  return true;
}

}  // namespace

Backend& platform() {
  static NoEnclave backend;
  return backend;
}

std::optional<std::array<std::uint8_t, 64>> der_to_raw(ByteView der) {
  if (der.size() < 2 || der[0] != 0x30 || static_cast<std::size_t>(der[1]) != der.size() - 2) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 64> raw{};
  std::size_t pos = 2;
  if (!take_integer(der, pos, raw.data()) || !take_integer(der, pos, raw.data() + 32)) {
    return std::nullopt;
  }
  // Refuses bytes that the outer length covers but neither INTEGER uses.
  if (pos != der.size()) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace keystore::enclave
