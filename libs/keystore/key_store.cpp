/*
 * Makes, stores, opens and deletes named P-256 signing keys, one file per name in the store's
 * folder. A file is a header line (magic word, space, protection word) and a body: the label of a
 * hardware key, or a software key's PKCS#8 document, which create seals first. Opening goes from
 * read_file through enclave::Key or software::Key to SigningKey::make, which also fetches the
 * public key. Creating tries the hardware first unless the store is software-only, falls back to a
 * software key, and retires a replaced hardware key last. Signatures of both sorts come out as r
 * then s, 32 bytes each.
 */
#include "keystore/key_store.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/replace_file.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "keystore/ossl.hpp"
#include "keystore/seal.hpp"

namespace keystore {
namespace fs = std::filesystem;
using detail::errno_text;

namespace {

constexpr std::string_view kDamaged = "the stored key is damaged";

using Kind = Error::Kind;

std::unexpected<Error> fail(Kind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

std::unexpected<Error> failure(const fs::path& path, int err) {
  return fail(Kind::File, fmt::format("{}: {}", path.string(), errno_text(err)));
}

std::unexpected<Error> not_key_file(const fs::path& path) {
  return fail(Kind::NotKeyFile, fmt::format("{}: not a Mirravane key file", path.string()));
}

std::unexpected<Error> damaged() { return fail(Kind::Damaged, std::string(kDamaged)); }

// Compares with file_word, so reading and naming share one set of words. A new Protection must
// join this list, or its files are refused as not being key files.
std::optional<Protection> from_word(std::string_view word) {
  for (Protection p : {Protection::Tpm, Protection::SecureEnclave, Protection::Software}) {
    if (file_word(p) == word) {
      return p;
    }
  }
  return std::nullopt;
}

// Deletes the hardware key a key file named; a failure is reported and the
// caller goes on.
void delete_hardware_or_warn(enclave::Backend& backend, std::string_view name,
                             std::string_view label) {
  if (auto gone = delete_hardware(backend, Protection::SecureEnclave, label); !gone) {
    base::log("keystore",
              fmt::format("{}: deleting its {} key: {}", name,
                          display_text(Protection::SecureEnclave), gone.error().text()));
  }
}

std::unexpected<Error> bad_name(std::string_view name) {
  return fail(Kind::BadName,
              fmt::format("{} can't be a key name: use only letters, digits, \"-\" and \"_\"",
                          base::quote_capped(name, 64)));
}

}  // namespace

// These words are stored in key files and matched exactly on reading; changing one makes existing
// files unreadable. The return after the switch covers values outside the enum.
std::string_view file_word(Protection p) {
  switch (p) {
    case Protection::Tpm:
      return "tpm";
    case Protection::SecureEnclave:
      return "secure-enclave";
    case Protection::Software:
      return "software";
  }
  return "software";
}

// For messages only; unlike file_word, nothing here parses this text back.
std::string_view display_text(Protection p) {
  switch (p) {
    case Protection::Tpm:
      return "TPM";
    case Protection::SecureEnclave:
      return "Secure Enclave";
    case Protection::Software:
      return "software (encrypted file)";
  }
  return "software (encrypted file)";
}

// ---- hardware keys ----

namespace enclave {

// Keeps a pointer to the back end, which must therefore outlive the key and its copies.
Key::Key(Backend& backend, KeyRef ref, std::string label)
    : backend_(&backend), ref_(ref), label_(std::move(label)) {}

namespace {

// The error of a lookup that found no key reference.
std::unexpected<Error> lookup_failure(const Lookup& found) {
  switch (found.status) {
    case Lookup::Status::NoReference:
      return fail(Kind::Enclave, "the key wasn't returned");
    case Lookup::Status::NotFound:
      // Missing, not Enclave, so that a caller can tell a key that is gone from a back end that
      // failed.
      return fail(Kind::Missing,
                  "the key isn't in this Mac's Secure Enclave (was the file copied?)");
    // Found is listed only to complete the switch; both callers rule it out before calling.
    case Lookup::Status::Found:
    case Lookup::Status::Failed:
      break;
  }
  return fail(Kind::Enclave, fmt::format("finding the key: {}", found.text));
}

}  // namespace

std::expected<Key, Error> Key::open(Backend& backend, std::string label) {
  const Lookup found = backend.find(label);
  if (found.status != Lookup::Status::Found) {
    return lookup_failure(found);
  }
  return Key(backend, found.ref, std::move(label));
}

}  // namespace enclave

// Succeeds without any work for other protections, since only hardware keys live outside their
// file. An absent key also counts as success, so a deletion can be repeated; a failed lookup
// doesn't, because the key may still exist.
std::expected<void, Error> delete_hardware(enclave::Backend& backend, Protection protection,
                                           std::string_view label) {
  if (protection != Protection::SecureEnclave) {
    return {};
  }
  const enclave::Lookup found = backend.find(label);
  if (found.status == enclave::Lookup::Status::NotFound) {
    return {};  // already gone
  }
  if (found.status != enclave::Lookup::Status::Found) {
    return enclave::lookup_failure(found);
  }
  if (auto removed = backend.remove(found.ref); !removed) {
    // Takes the detail, not text(): the new error is of kind Enclave too, so its own text() adds
    // the "Secure Enclave: " prefix, which would otherwise appear twice.
    return fail(Kind::Enclave, fmt::format("deleting the key: {}", removed.error().detail));
  }
  return {};
}

// ---- software keys ----

namespace software {

// Accepts a document only if it parses, is used up to its last byte and holds a P-256 key pair;
// every other input gives the same Damaged error.
std::expected<Key, Error> Key::from_pkcs8(ByteView document) {
  // OpenSSL takes the length as a long, so a larger size would be changed by the cast below.
  if (document.size() > static_cast<std::size_t>(LONG_MAX)) {
    return damaged();
  }
  const unsigned char* p = document.data();
  ossl::Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(document.size())));
  ossl::Pkey key;
  // d2i moved p past what it parsed. If bytes are left over, key stays null and the check below
  // refuses the document.
  if (info && p == document.data() + document.size()) {
    key.reset(EVP_PKCS82PKEY(info.get()));
  }
  if (!key || !detail::is_p256_pair(key.get())) {
    // OpenSSL queues its errors per thread; left there, they could be taken for the failure of a
    // later, unrelated call.
    ERR_clear_error();
    return damaged();
  }
  // Copies of the Key share this one EVP_PKEY, and the last of them frees it.
  return Key(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

// A failed step leaves a null that the next line passes on, so the single length check below
// catches failures of key generation, conversion and sizing alike.
std::expected<Secret, Error> generate_pkcs8() {
  ossl::Pkey key = detail::generate_p256();
  ossl::Pkcs8 info(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
  // With a null output pointer i2d only reports the length, which sizes the buffer for the second
  // call.
  const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
  if (len <= 0) {
    ERR_clear_error();
    return fail(Kind::Crypto, "making a key failed");
  }
  Secret document(static_cast<std::size_t>(len));
  // i2d advances the pointer it is given, so it gets a copy rather than the buffer's own start.
  unsigned char* p = document.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != len) {
    ERR_clear_error();
    return fail(Kind::Crypto, "making a key failed");
  }
  return document;
}

}  // namespace software

// ---- signing keys ----

std::expected<SigningKey, Error> SigningKey::make(Inner inner) {
  // The public key is read once, here, so a SigningKey can't come into being without one, and a
  // back end that can't supply it shows up at opening rather than at signing.
  PublicKey pub{};
  if (const auto* hw = std::get_if<enclave::Key>(&inner)) {
    const auto bytes = hw->backend().public_key(hw->ref());
    if (!bytes) {
      return fail(Kind::Enclave, "reading the public key failed");
    }
    // Must come before the copy, which writes as many bytes as the back end returned into the
    // fixed-size pub.
    if (bytes->size() != pub.size()) {
      return fail(Kind::Enclave, "the key isn't P-256");
    }
    std::copy(bytes->begin(), bytes->end(), pub.begin());
  } else {
    const auto point = detail::public_point(std::get<software::Key>(inner).get());
    if (!point) {
      ERR_clear_error();
      return damaged();
    }
    pub = *point;
  }
  return SigningKey(std::move(inner), pub);
}

// Follows from which alternative inner_ holds, so it is never Tpm.
Protection SigningKey::protection() const {
  return std::holds_alternative<enclave::Key>(inner_) ? Protection::SecureEnclave
                                                      : Protection::Software;
}

// Both branches start from a DER signature. The hardware one goes through the strict der_to_raw,
// since its bytes come from a back end; the software one is decoded by OpenSSL, which also made
// it.
std::expected<Signature, Error> SigningKey::sign(ByteView message) const {
  if (const auto* hw = std::get_if<enclave::Key>(&inner_)) {
    auto der = hw->backend().sign(hw->ref(), message);
    if (!der) {
      return fail(Kind::Enclave, fmt::format("signing: {}", der.error().detail));
    }
    const auto raw = enclave::der_to_raw(*der);
    if (!raw) {
      return fail(Kind::Enclave, "unexpected signature format");
    }
    return *raw;
  }
  const auto der = detail::sign_der(std::get<software::Key>(inner_).get(), message);
  if (!der) {
    ERR_clear_error();
    return fail(Kind::Crypto, "signing failed");
  }
  const unsigned char* p = der->data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) {
    ERR_clear_error();
    return fail(Kind::Crypto, "signing failed");
  }
  Signature out{};
  // Pads on the left to exactly 32 bytes: an r that fits in 31 bytes gets one leading zero, so s
  // still starts at byte 32. A number too large for 32 bytes gives -1 and ends in the error.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return fail(Kind::Crypto, "unexpected signature length");
  }
  return out;
}

// Shows the first 60 bits of the key's SHA-256 as twelve base-32 digits in groups of four, 14
// characters with the dashes. The alphabet leaves out I, L, O and U. Any change to it or to the
// shifts changes the fingerprint of every existing key.
std::string fingerprint(ByteView public_key) {
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(public_key.data(), public_key.size(), digest, &len, EVP_sha256(), nullptr);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    // Big-endian: digest[0] ends up in the top eight bits of v.
    v = (v << 8) | digest[i];
  }
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) {
      out += '-';
    }
    // The shift runs from 59 for the first digit down to 4 for the twelfth, so the lowest four
    // bits of v go unused. If digest[0] is 0xFF, the top five bits are 31 and the first digit is
    // Z.
    out += kDigits[(v >> (59 - 5 * i)) & 31];
  }
  return out;
}

// ---- key files ----

std::expected<void, Error> write_file(const fs::path& path, Protection protection, ByteView body) {
  const std::string header = fmt::format(
      "{} {}\n", kKeyMagic, protection == Protection::Software ? "software" : "secure-enclave");
  // The whole file in memory that is wiped when it is let go.
  Secret content(header.begin(), header.end());
  // The body goes in raw, without a length or escaping; it may contain newlines because read_file
  // splits at the first one only.
  content.insert(content.end(), body.begin(), body.end());
  fs::path tmp = path;
  // Appended to the full name, so a.key gets a.key.tmp in the same folder.
  tmp += ".tmp";
  auto written = base::replace_file(path, tmp, as_text(content), base::FileMode::owner_only);
  if (!written) {
    return failure(written.error().path, written.error().code.value());
  }
  return {};
}

// Has three outcomes: an empty optional when there is no file, an error when it can't be read or
// isn't a key file, and otherwise the protection with the body. The body isn't examined here; open
// does that.
std::expected<std::optional<KeyFile>, Error> read_file(const fs::path& path) {
  Secret data;
  const std::error_code err = base::read_regular(path, kMaxKeyFile, data);
  if (err == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  // An oversized file or a folder in the key's place is reported as a wrong file, not as a failed
  // read.
  if (err == std::errc::file_too_large || err == base::FileErrc::not_regular_file) {
    return not_key_file(path);
  }
  if (err) {
    return failure(path, err.value());
  }
  const std::string_view text = as_text(data);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    return not_key_file(path);
  }
  const std::string_view header = text.substr(0, nl);
  const std::size_t space = header.find(' ');
  // The missing space must be ruled out before space + 1 is used below: npos + 1 wraps to 0 and
  // would take the whole header as the protection word.
  if (!base::valid_utf8(header) || space == std::string_view::npos ||
      header.substr(0, space) != kKeyMagic) {
    return not_key_file(path);
  }
  // Everything after the first space is the word, so "software" followed by another space or a
  // carriage return is refused.
  const auto protection = from_word(header.substr(space + 1));
  if (!protection) {
    return not_key_file(path);
  }
  // A newline as the last byte gives an empty body, since nl + 1 is then the end of data.
  return KeyFile{*protection,
                 Secret(data.begin() + static_cast<std::ptrdiff_t>(nl + 1), data.end())};
}

// ---- the store ----

KeyStore::KeyStore(fs::path folder, bool software_only)
    : KeyStore(std::move(folder), software_only, default_secret_store(), enclave::platform()) {}

// Stores only pointers to the secret store and the back end, so both must outlive this object.
KeyStore::KeyStore(fs::path folder, bool software_only, SecretStore& secrets,
                   enclave::Backend& enclave)
    : folder_(std::move(folder)),
      software_only_(software_only),
      secrets_(&secrets),
      enclave_(&enclave) {}

// The name becomes part of a file name, so a dot or slash is refused: "../x" can't lead out of the
// folder. The ranges are spelled out so that the locale has no say in what counts as a letter.
bool KeyStore::valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Doesn't check the name; open, create and forget each call valid_name first.
fs::path KeyStore::key_path(std::string_view name) const {
  return folder_ / fmt::format("{}.key", name);
}

// An absent file is not an error but an empty optional, which tells "no such key" apart from a key
// that exists and can't be used.
std::expected<std::optional<SigningKey>, Error> KeyStore::open(std::string_view name) const {
  if (!valid_name(name)) {
    return bad_name(name);
  }
  auto file = read_file(key_path(name));
  if (!file) {
    return std::unexpected(file.error());
  }
  if (!*file) {
    return std::nullopt;
  }
  const KeyFile& kf = **file;
  switch (kf.protection) {
    case Protection::Tpm:
      return fail(Kind::Unsupported,
                  fmt::format("the key is in the {}, which this computer doesn't have",
                              display_text(Protection::Tpm)));
    case Protection::SecureEnclave: {
      const std::string_view label = as_text(kf.body);
      if (!base::valid_utf8(label)) {
        return fail(Kind::Damaged, "the key file is damaged");
      }
      auto hw = enclave::Key::open(*enclave_, std::string(label));
      if (!hw) {
        return std::unexpected(hw.error());
      }
      auto key = SigningKey::make(std::move(*hw));
      if (!key) {
        return std::unexpected(key.error());
      }
      return std::move(*key);
    }
    case Protection::Software:
      break;
  }
  // Declared outside the if because the view passed to from_pkcs8 points into it. A body that
  // is_sealed doesn't recognise is parsed as the PKCS#8 document itself.
  std::optional<Secret> unsealed;
  if (seal::is_sealed(kf.body)) {
    auto plain = seal::unseal(*secrets_, kf.body);
    if (!plain) {
      return fail(Kind::Sealed,
                  fmt::format("the stored key can't be decrypted on this computer (was it "
                              "copied from another one?): {}",
                              plain.error().text()));
    }
    unsealed = std::move(*plain);
  }
  auto sw = software::Key::from_pkcs8(unsealed ? ByteView(*unsealed) : ByteView(kf.body));
  if (!sw) {
    return std::unexpected(sw.error());
  }
  auto key = SigningKey::make(std::move(*sw));
  if (!key) {
    return std::unexpected(key.error());
  }
  // The move unwraps the SigningKey so that it can be wrapped again in the optional this method
  // returns.
  return std::move(*key);
}

// The file is written last, after the key exists and its public key has been read, so a failure
// before that leaves the file of an older key in place.
std::expected<SigningKey, Error> KeyStore::create_in_enclave(std::string_view name,
                                                             const fs::path& path) const {
  // Random bytes make the label differ each time the same name is created, so the old and the new
  // hardware key can exist side by side until create retires the old one.
  unsigned char random[6];
  if (!base::os_random(random)) {
    return fail(Kind::Crypto, "no randomness");
  }
  const std::string label = fmt::format("Mirravane {} {}", name, base::hex(random));

  auto ref = enclave_->create(label);
  if (!ref) {
    return std::unexpected(ref.error());
  }
  auto key = SigningKey::make(enclave::Key(*enclave_, *ref, label));
  if (!key) {
    return std::unexpected(key.error());
  }
  // The file is the only record of the label. If it can't be written, the new key is deleted
  // again, and the caller gets the write error whatever that deletion returns.
  if (auto written = write_file(path, Protection::SecureEnclave, as_bytes(label)); !written) {
    (void)enclave_->remove(*ref);
    return std::unexpected(written.error());
  }
  return std::move(*key);
}

std::expected<SigningKey, Error> KeyStore::create(std::string_view name) const {
  if (!valid_name(name)) {
    return bad_name(name);
  }
  const fs::path path = key_path(name);

  // The old key is deleted only once the new key file has replaced its file,
  // so a failed create leaves the old key working.
  std::optional<std::string> old_label;
  // An old file that is missing, unreadable or for a software key leaves old_label empty, and
  // create goes on to replace it.
  if (auto old = read_file(path); old && *old && (*old)->protection == Protection::SecureEnclave) {
    old_label = base::lossy_utf8(as_text((*old)->body));
  }
  // Call this only after write_file has succeeded. It skips a hardware key that carries the old
  // label, as that would be the key just made; a new software key never matches, so the old
  // hardware key goes.
  auto retire_old = [&](const SigningKey& made) {
    if (!old_label) {
      return;
    }
    if (const auto* hw = std::get_if<enclave::Key>(&made.inner());
        hw && hw->label() == *old_label) {
      return;
    }
    delete_hardware_or_warn(*enclave_, name, *old_label);
  };

  if (!software_only_) {
    auto made = create_in_enclave(name, path);
    if (made) {
      retire_old(*made);
      return made;
    }
    // No failure of the hardware path reaches the caller: whatever went wrong, it is logged and a
    // software key is made instead.
    base::log("keystore", fmt::format("{}: using a software key: {}", name, made.error().text()));
  }

  std::expected<Bytes, Error> blob;
  // Holds an error until the block below assigns the parsed key.
  std::expected<software::Key, Error> sw = damaged();
  {
    // The plain document lives only in this block; Secret wipes it on release.
    auto document = software::generate_pkcs8();
    if (!document) {
      return std::unexpected(document.error());
    }
    // Only the sealed blob leaves this block for the file; the document itself isn't written.
    blob = seal::seal(*secrets_, *document);
    if (!blob) {
      return fail(Kind::Sealed, fmt::format("encrypting the key: {}", blob.error().text()));
    }
    // Parsing the document that was just sealed ties the returned key to the one that open will
    // later load.
    sw = software::Key::from_pkcs8(*document);
  }
  if (!sw) {
    return std::unexpected(sw.error());
  }
  // Done before the write, so a key whose public half can't be read never replaces the old file.
  auto key = SigningKey::make(std::move(*sw));
  if (!key) {
    return std::unexpected(key.error());
  }
  if (auto written = write_file(path, Protection::Software, *blob); !written) {
    return std::unexpected(written.error());
  }
  retire_old(*key);
  return key;
}

// The hardware key goes first, because its label is known only from the file removed afterwards.
// If that deletion fails, it is logged and the file still goes; a file that can't be read is
// unlinked as well.
std::expected<void, Error> KeyStore::forget(std::string_view name) const {
  if (!valid_name(name)) {
    return bad_name(name);
  }
  const fs::path path = key_path(name);
  if (auto file = read_file(path);
      file && *file && (*file)->protection == Protection::SecureEnclave) {
    delete_hardware_or_warn(*enclave_, name, base::lossy_utf8(as_text((*file)->body)));
  }
  // ENOENT counts as success, so forgetting a name that has no file is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return failure(path, errno);
  }
  return {};
}

}  // namespace keystore
