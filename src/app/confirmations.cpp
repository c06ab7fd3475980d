// Confirmations: connecting, deleting, trusting a new SSH host key and forgetting a changed pin
// wait for the user's yes. Confirming checks again that the profile still exists and still
// points where it did, and every outcome leaves one sentence in the notice line.
#include "app/remote_app.hpp"
#include "library/visible_connections.hpp"
#include "ssh/known_hosts.hpp"

namespace remote {

namespace {

// The notices that need no details are kept here; those that name a host, a port or a storage
// error are put together where they are used.
constexpr std::string_view gone_notice = "That saved connection no longer exists.";
constexpr std::string_view nothing_to_trust =
    "No new SSH host key is waiting for trust. Changed keys must be forgotten before they can be "
    "reviewed again.";
constexpr std::string_view nothing_to_forget =
    "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate this target "
    "first.";
constexpr std::string_view cancelled_notice =
    "Action cancelled. No connection or profile was changed.";
constexpr std::string_view removed_notice = "The saved connection was removed before confirmation.";
constexpr std::string_view changed_notice =
    "This connection changed while confirmation was open. Review the current profile, then try "
    "again.";
constexpr std::string_view key_moved_notice =
    "The observed SSH host key changed before it was trusted. Review it again.";
constexpr std::string_view not_changed_key_notice =
    "The SSH host key is no longer the changed key you approved for removal. Reconnect to review "
    "it again.";
constexpr std::string_view forgot_notice =
    "Forgot the local SSH host-key pin. Reconnect to review the next key before trusting it.";
constexpr std::string_view paste_gone_notice =
    "Nothing was pasted: the session ended before the paste was confirmed.";
constexpr std::string_view no_pin_notice = "No local SSH host-key pin was found for this target.";

// The host and port come from the target where the key was seen, not from the profile, which by
// now may hold another address. A target of db.lan and 22 gives "This connection no longer points
// at db.lan:22, where...".
std::string moved_notice(const HostKeyTarget& target) {
    return "This connection no longer points at " + target.host + ":" +
           std::to_string(target.port) +
           ", where the SSH host key was seen. Reconnect to review the key of its current target.";
}

// Every kind of confirmation must have an id for this to compile. The lambda spells out its
// reference return type, since plain deduction would copy the Uuid and leave the function
// returning a reference to a dead temporary. The result refers into the confirmation passed in and
// lives no longer than it does.
const Uuid& confirmation_target(const PendingConfirmation& confirmation) {
    return std::visit([](const auto& item) -> const Uuid& { return item.id; }, confirmation);
}

const std::string& confirmation_signature(const PendingConfirmation& confirmation) {
    return std::visit([](const auto& item) -> const std::string& { return item.signature; },
                      confirmation);
}

}  // namespace

// The checks run in a fixed order: the profile must exist, then be ready, then not be the live
// session already. What passes all three is asked about, and confirm() does the starting.
void RemoteApp::request_connect(const Uuid& id) {
    const ConnectionProfile* profile = find_connection(id);
    if (!profile) {
        notice = gone_notice;
        return;
    }
    if (profile_readiness(*profile, connections) != TransportReadiness::Ready) {
        // A session that is running is not dropped for one that cannot start: the reason is
        // told instead. Otherwise the session page says why.
        const auto status = session_status(live);
        // Connecting and Connected count as running. With no status, or any other kind, there is
        // nothing to lose, so start_session below is called even for a profile that is not ready.
        if (status && (status->kind == SessionStatus::Kind::Connecting ||
                       status->kind == SessionStatus::Kind::Connected)) {
            notice = readiness_reason(*profile, connections);
            return;
        }
        start_session(id);
        return;
    }
    // The live session is one press away: nothing new starts, so nothing is asked.
    if (live_session_target() == id) {
        update(message::OpenSession{});
        return;
    }
    notice.clear();
    // The signature records what the profile pointed at when the question was asked. confirm()
    // works it out again and refuses if the two differ.
    confirmation = ConfirmConnect{id, target_signature(*profile)};
    focus_field(std::nullopt);
}

// Readiness is not asked about here, so a profile that cannot connect can still be deleted.
void RemoteApp::request_delete(const Uuid& id) {
    const ConnectionProfile* profile = find_connection(id);
    if (!profile) {
        notice = gone_notice;
        return;
    }
    notice.clear();
    confirmation = ConfirmDelete{id, target_signature(*profile)};
    focus_field(std::nullopt);
}

// Trust is offered for an UnknownKey alone. A recorded ChangedKey ends in nothing_to_trust, so a
// changed pin has to go through request_forget first.
void RemoteApp::request_trust(const Uuid& id) {
    const ConnectionProfile* profile = find_connection(id);
    if (!profile) return;
    const auto problem = recorded_host_key_problem(id);
    // The pointer refers into the local optional, so problem has to stay in scope for as long as
    // unknown is used.
    const auto* unknown = problem ? std::get_if<UnknownKey>(&*problem) : nullptr;
    if (!unknown) {
        notice = nothing_to_trust;
        return;
    }
    // The key belongs to the address where it was seen. If the profile has been edited since,
    // trusting the key would pin it for a host the profile no longer uses.
    if (!points_at(*profile, unknown->target, connections)) {
        notice = moved_notice(unknown->target);
        return;
    }
    // Both the observed key and its target go into the question, so that confirm() can tell
    // whether a later attempt recorded something else.
    confirmation = ConfirmTrust{id, target_signature(*profile), unknown->observed, unknown->target};
}

// The counterpart of request_trust: it takes a ChangedKey alone, and an UnknownKey ends in
// nothing_to_forget because it has no pin to remove.
void RemoteApp::request_forget(const Uuid& id) {
    const ConnectionProfile* profile = find_connection(id);
    if (!profile) return;
    const auto problem = recorded_host_key_problem(id);
    const auto* changed = problem ? std::get_if<ChangedKey>(&*problem) : nullptr;
    if (!changed) {
        notice = nothing_to_forget;
        return;
    }
    if (!points_at(*profile, changed->target, connections)) {
        notice = moved_notice(changed->target);
        return;
    }
    // The target is enough here, because forget_host_key removes a pin by host and port.
    confirmation = ConfirmForget{id, target_signature(*profile), changed->target};
}

void RemoteApp::cancel_confirmation() {
    confirmation.reset();
    notice = cancelled_notice;
}

// The question is closed before anything is checked, so each way out leaves none pending and a
// second call returns at once. The two checks shared by all kinds come first, and the visit then
// adds those of its own kind.
void RemoteApp::confirm() {
    if (!confirmation) return;
    // Moved into a local because item refers into it during the whole visit, after the member has
    // been reset.
    const PendingConfirmation taken = std::move(*confirmation);
    confirmation.reset();
    const Uuid id = confirmation_target(taken);
    const ConnectionProfile* profile = find_connection(id);
    if (!profile) {
        notice = removed_notice;
        return;
    }
    if (target_signature(*profile) != confirmation_signature(taken)) {
        notice = changed_notice;
        return;
    }
    // The last else handles ConfirmForget. A new kind of confirmation needs its own branch before
    // it, or it would be treated as a request to forget a pin.
    std::visit(
        [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, ConfirmConnect>) {
                start_session(id);
            } else if constexpr (std::is_same_v<T, ConfirmDelete>) {
                std::erase_if(connections,
                              [&](const ConnectionProfile& entry) { return entry.id == id; });
                dispatch(action::DeleteConnection{id});
                if (session_target == id) disconnect();              // its session goes with it
                // The result is dropped on purpose: a keyring that fails does not hold up the
                // deletion.
                if (keyring) (void)keyring->forget(id.to_string());  // and what this device kept
                if (selected == id) {
                    // Worked out after the erase, so the deleted profile cannot be picked again.
                    // The first row under the current search takes over, or nothing if no row is
                    // left.
                    const auto rows = visible_connections(connections, search);
                    selected = rows.empty() ? std::nullopt : std::optional<Uuid>(rows.front()->id);
                }
            } else if constexpr (std::is_same_v<T, ConfirmTrust>) {
                // The recorded problem is read afresh, since another attempt may have replaced it
                // while the question was open. Key and target must both equal what the user was
                // shown.
                const auto problem = recorded_host_key_problem(id);
                const auto* unknown = problem ? std::get_if<UnknownKey>(&*problem) : nullptr;
                if (!unknown || unknown->observed != item.observed ||
                    unknown->target != item.target) {
                    notice = key_moved_notice;
                    return;
                }
                if (!points_at(*profile, item.target, connections)) {
                    notice = moved_notice(item.target);
                    return;
                }
                auto store = resolve_known_hosts_path();
                if (!store) {
                    notice = "Could not use private SSH host-key storage: " + store.error();
                    return;
                }
                // The pin has to be stored before the session starts. If saving fails, the branch
                // returns and no session is started.
                if (auto saved =
                        trust_host_key(*store, item.target.host, item.target.port, item.observed);
                    !saved) {
                    notice = "Could not save SSH host-key trust: " + saved.error();
                    return;
                }
                start_session(id);
            } else if constexpr (std::is_same_v<T, ConfirmPaste>) {
                // Only into the session it was meant for, while it still runs.
                SshSession* ssh = ssh_session();
                // The null check stands before ssh_status, which needs a session to look at. A
                // session that now belongs to another profile is refused too, so the text cannot
                // land on the wrong host.
                if (session_target != id || !ssh ||
                    ssh_status(*ssh).kind != SessionStatus::Kind::Connected) {
                    notice = paste_gone_notice;
                    return;
                }
                send_paste(item.text);
            } else {
                const auto problem = recorded_host_key_problem(id);
                const auto* changed = problem ? std::get_if<ChangedKey>(&*problem) : nullptr;
                if (!changed || changed->target != item.target) {
                    notice = not_changed_key_notice;
                    return;
                }
                if (!points_at(*profile, item.target, connections)) {
                    notice = moved_notice(item.target);
                    return;
                }
                auto store = resolve_known_hosts_path();
                if (!store) {
                    notice = "Could not use private SSH host-key storage: " + store.error();
                    return;
                }
                // There are three outcomes: an error, true for a pin that was removed, and false
                // when there was none. Only a removed pin ends the session.
                auto forgotten = forget_host_key(*store, item.target.host, item.target.port);
                if (!forgotten) {
                    notice = "Could not forget SSH host-key trust: " + forgotten.error();
                } else if (*forgotten) {
                    notice = forgot_notice;
                    disconnect();
                } else {
                    notice = no_pin_notice;
                }
            }
        },
        taken);
}

}  // namespace remote
