/*
 * Computes the proofs and the follow-up key of a resume, each as an hmac32 under the seat's key
 * over its own label and the channel binding.
 */
#include "pairing/resume.hpp"

#include "pairing/constants.hpp"
#include "pairing/hmac.hpp"
#include "pairing/pake.hpp"

namespace pairing::resume {

using pairing::detail::hmac32;

bool check_client(const Key& key, Bytes channel_binding, Bytes mac) {
  const Key expected = hmac32(key, {bytes_of(kPresenterResumeLabel), channel_binding});
  // ct_eq also refuses a MAC that is not exactly 32 bytes.
  return pake::ct_eq(expected, mac);
}

Key server_mac(const Key& key, Bytes channel_binding) {
  return hmac32(key, {bytes_of(kRoomResumeLabel), channel_binding});
}

Key next_key(const Key& key, Bytes channel_binding) {
  return hmac32(key, {bytes_of(kNextKeyLabel), channel_binding});
}

}  // namespace pairing::resume
