// The devices this one lets see and control its screen: one endpoint id and a name to a line,
// kept by the person with `remote-share allow` and `deny`. Blank lines and lines starting with
// "#" are the person's own; a line that is neither and not a device is reported with its number
// and never authorizes anything.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoint_id.hpp"

namespace remote {

struct AuthorizedDevice {
    platform::EndpointId id;
    std::string name;  // may be empty
    bool operator==(const AuthorizedDevice&) const = default;
};

class AuthorizedDevices {
  public:
    // `$XDG_STATE_HOME/org.remote.app/authorized-devices`; none without a state home.
    static std::optional<std::filesystem::path> default_path();

    // Reads the list at `path`; a missing file is an empty list. A file that other users can
    // change, or that another user owns, is refused: it could authorize anyone.
    static std::expected<AuthorizedDevices, std::string> load(const std::filesystem::path& path);
    static AuthorizedDevices parse(std::string_view text);

    const std::vector<AuthorizedDevice>& devices() const { return devices_; }
    // "line 3: …" for each line that is not a device, in order.
    const std::vector<std::string>& problems() const { return problems_; }
    const AuthorizedDevice* find(const platform::EndpointId& id) const;

    // Adds `id`, or renames it when it is there; every other line stays as it was.
    void allow(const platform::EndpointId& id, std::string_view name);
    // Takes `id` out; whether it was there.
    bool deny(const platform::EndpointId& id);

    std::string text() const;
    // Writes the list to `path` in one step, with mode 0600.
    std::expected<void, std::string> save(const std::filesystem::path& path) const;

  private:
    struct Line {
        std::string text;                   // as read, for lines that are not devices
        std::optional<std::size_t> device;  // index into devices_
    };
    std::vector<Line> lines_;
    std::vector<AuthorizedDevice> devices_;
    std::vector<std::string> problems_;
};

// A name fit for one line of the list: control characters refused, spaces at the ends trimmed.
std::expected<std::string, std::string> device_name(std::string_view name);

}  // namespace remote
