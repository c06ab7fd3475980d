// The desktop keyring (the Secret Service on the session bus) as the keeper of remembered
// sign-in secrets. Entries are filed under the saved connection's id and the account, and live
// only on this device: nothing of them enters the synced document.
#pragma once

#include <memory>

#include "base/secret_prompt.hpp"

namespace remote {

// The keyring when a Secret Service answers (or can be started) on the session bus; nothing
// otherwise. Looks only at a session bus that exists: it never starts one.
std::shared_ptr<SecretKeeper> open_desktop_keyring();

}  // namespace remote
