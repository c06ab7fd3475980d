/*
 * Keeps sign-in secrets in the desktop's Secret Service through libsecret, behind the SecretKeeper
 * interface. Opening first checks for a session bus, then asks that bus about the service, and
 * hands out a keeper only when both succeed. The keeper holds no state of its own: storing,
 * looking up and clearing are blocking calls that find entries by the attributes of one shared
 * schema.
 */
#include "keyring/desktop_keyring.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace remote {
namespace {

// The attribute names here must match those passed to the store, lookup and clear calls below.
const SecretSchema& schema() {
    static const SecretSchema value = {
        "org.remote.app.SignIn",
        SECRET_SCHEMA_NONE,
        {
            {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"secret", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return value;
}

// Copies the message before clearing, because the error owns that text. Also works with a null
// error, giving `otherwise`, and leaves the pointer null.
std::string take_error(GError*& error, std::string_view otherwise) {
    std::string text = error && error->message ? error->message : std::string(otherwise);
    g_clear_error(&error);
    return text;
}

// A session bus is there to be asked: its address is given, or the usual socket exists.
// Without one, asking would start a bus of its own (through the X display).
bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ignored;
    return runtime && *runtime &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// Whether the Secret Service runs, or the bus can start it.
bool secret_service_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    // A failed call moves on to the next question; each waits at most 1000 ms, so both together
    // take about two seconds at worst.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        const bool owner = std::strcmp(method, "NameHasOwner") == 0;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            owner ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr,
            owner ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            continue;
        }
        if (owner) {
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            found = has;
        } else {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* name = nullptr;
            // "&s" borrows each name from the reply, so nothing is freed per name and the reply
            // must outlive the loop.
            while (g_variant_iter_loop(names, "&s", &name)) {
                if (std::strcmp(name, "org.freedesktop.secrets") == 0) found = true;
            }
            g_variant_iter_free(names);
        }
        g_variant_unref(reply);
        if (found) break;
    }
    g_object_unref(bus);
    return found;
}

class DesktopKeyring final : public SecretKeeper {
  public:
    std::optional<Secret> recall(const SecretPlace& place) override {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(
            &schema(), nullptr, &error, "profile", place.profile.c_str(), "account",
            place.account.c_str(), "secret", place.secret.c_str(), nullptr);
        // A failed lookup is not reported: the caller gets nothing, just as when no entry matches.
        g_clear_error(&error);
        if (!found) return std::nullopt;
        Secret secret(found);
        secret_password_free(found);  // wiped as it is freed
        return secret;
    }

    Result<void> keep(const SecretPlace& place, const Secret& secret) override {
        GError* error = nullptr;
        // Only the label a person sees, such as "Remote: root (password)"; lookups go by the
        // attributes.
        const std::string label = "Remote: " + place.account + " (" + place.secret + ")";
        if (!secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        secret.c_str(), nullptr, &error, "profile",
                                        place.profile.c_str(), "account", place.account.c_str(),
                                        "secret", place.secret.c_str(), nullptr)) {
            return failure("the keyring did not keep the password: " +
                           take_error(error, "no reason given"));
        }
        return {};
    }

    Result<void> forget(std::string_view profile) override {
        GError* error = nullptr;
        // The view may lack a terminating zero, which the C call needs. Giving the profile alone
        // matches its entries for every account and secret.
        const std::string id(profile);
        (void)secret_password_clear_sync(&schema(), nullptr, &error, "profile", id.c_str(),
                                         nullptr);
        // The call also returns false when nothing matched, so only a set error counts as failure.
        if (error)
            return failure("the keyring did not forget the password: " +
                           take_error(error, "no reason given"));
        return {};
    }
};

}  // namespace

std::shared_ptr<SecretKeeper> open_desktop_keyring() {
    // The order matters: connecting in the second check could start a bus, so the first must
    // already have found one.
    if (!session_bus_present() || !secret_service_present()) return nullptr;
    return std::make_shared<DesktopKeyring>();
}

}  // namespace remote
