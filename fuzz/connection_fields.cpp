// The connection form's texts and the list search come from the user, agents and the synced
// document: validation, profile building and search must take any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "library/connection_profile.hpp"
#include "library/visible_connections.hpp"

namespace {

// Splits the input at 0x00 bytes into up to `count` fields.
std::vector<std::string> fields_of(std::string_view text, std::size_t count) {
    std::vector<std::string> fields(count);
    std::size_t index = 0;
    for (char c : text) {
        if (c == '\0' && index + 1 < count) {
            ++index;
        } else {
            fields[index].push_back(c);
        }
    }
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote;
    if (size < 1) return 0;
    const auto kind = static_cast<ConnectionKind>(data[0] % 4);
    const auto auth = static_cast<AuthMethod>((data[0] >> 2) % 3);
    const auto parts =
        fields_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 6);

    const ConnectionFields fields{.name = parts[0],
                                  .host = parts[1],
                                  .port = parts[2],
                                  .user = parts[3],
                                  .group = parts[4],
                                  .auth = auth,
                                  .kind = kind};
    const auto messages = validate_fields(fields);
    const ConnectionProfile profile = profile_from_fields(fields, Uuid());
    // Fields that validate make a profile whose port is the typed one, and not zero.
    if (messages.empty() && kind != ConnectionKind::Mavo &&
        (profile.port == 0 || parse_port_text(fields.port) != profile.port)) {
        std::abort();
    }
    if (kind == ConnectionKind::Mavo && profile.port != 0) std::abort();
    (void)profile_readiness(profile);
    (void)target_signature(profile);

    const std::string_view trimmed = trim(parts[5]);
    if (trim(trimmed) != trimmed) std::abort();  // trimming is idempotent
    if (is_valid_utf8(parts[5]) && !is_valid_utf8(trimmed)) std::abort();

    const std::vector<ConnectionProfile> profiles = {profile, profile};
    const auto visible = visible_connections(profiles, parts[5]);
    if (visible.size() > profiles.size()) std::abort();
    if (trimmed.empty() && visible.size() != profiles.size()) std::abort();
    return 0;
}
