/*
 * Computes a contact's shared secret on first request and returns the cached copy afterwards.
 */
#include "helpers/ContactInfo.h"

const uint8_t* ContactInfo::getSharedSecret(const mesh::LocalIdentity& self_id) const {
  if (!shared_secret_valid) {
    self_id.calcSharedSecret(shared_secret, id);
    shared_secret_valid = true;
  }
  return shared_secret;
}
