#include "app/view.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace remote::view {

namespace {

// Byte offsets where characters start, and the end.
std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    }
    out.push_back(text.size());
    return out;
}

}  // namespace

std::string_view presence_text(Presence presence) {
    switch (presence) {
        case Presence::Online:
            return "online";
        case Presence::Offline:
            return "offline";
        case Presence::Unknown:
            return "status unknown";
    }
    return "status unknown";
}

std::string target_text(const ConnectionProfile& profile) {
    if (profile.kind == ConnectionKind::Mavo) {
        // Twelve characters, not bytes: an id is ASCII, but a damaged one need not be.
        const auto starts = boundaries(profile.host);
        const std::size_t characters = starts.size() - 1;
        std::string shown =
            "Mavo device " + profile.host.substr(0, starts[std::min<std::size_t>(12, characters)]);
        if (characters > 12) shown += "…";
        return shown;
    }
    std::string target = profile.host;
    if (profile.port != 0) target += ":" + std::to_string(profile.port);
    if (profile.kind == ConnectionKind::Ssh && !profile.user.empty())
        return profile.user + "@" + target;
    return target;
}

std::string gateway_text(const ConnectionProfile& profile,
                         std::span<const ConnectionProfile> library) {
    if (profile.kind != ConnectionKind::Vnc || !profile.gateway) return {};
    const ConnectionProfile* gateway = find_gateway(library, *profile.gateway);
    if (!gateway) return {};
    return "via " + (trim(gateway->name).empty() ? gateway->host : gateway->name);
}

std::string readiness_text(const ConnectionProfile& profile,
                           std::span<const ConnectionProfile> library) {
    const TransportReadiness readiness = profile_readiness(profile, library);
    if (readiness == TransportReadiness::Ready) return "ready to connect";
    if (readiness == TransportReadiness::InvalidProfile) {
        const auto problems = validate_fields(fields_from_profile(profile));
        if (!problems.empty()) return problems.front();
        if (auto problem = gateway_error(profile.kind, profile.gateway, library))
            return std::string(*problem);
    }
    return std::string(readiness_message(readiness, profile.kind));
}

std::string summary_line(std::size_t saved, std::size_t online, std::size_t connectable) {
    std::string line = std::to_string(saved) + " saved · " + std::to_string(online) + " online";
    if (connectable != saved) line += " · " + std::to_string(connectable) + " connectable here";
    return line;
}

std::string elide(const ui::TextRenderer& text, std::string_view line, float size, int weight,
                  float width) {
    if (text.measure_weighted(line, size, weight) <= width) return std::string(line);
    const auto starts = boundaries(line);
    // Binary search for the longest prefix that fits with the ellipsis.
    std::size_t low = 0, high = starts.size() - 1;
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (text.measure_weighted(std::string(line.substr(0, starts[middle])) + "…", size,
                                  weight) <= width) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return std::string(line.substr(0, starts[low])) + "…";
}

std::vector<std::string> wrap_text(const ui::TextRenderer& text, std::string_view words, float size,
                                   float width, std::size_t max_lines) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t at = 0;
    bool cut = false;
    while (at < words.size()) {
        std::size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        const std::string_view word = words.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        std::string candidate =
            current.empty() ? std::string(word) : current + " " + std::string(word);
        if (current.empty() || text.measure(candidate, size) <= width) {
            current = std::move(candidate);
            continue;
        }
        lines.push_back(std::move(current));
        current = std::string(word);
        if (lines.size() == max_lines) {
            cut = true;
            break;
        }
    }
    if (!cut && !current.empty()) lines.push_back(std::move(current));
    if (lines.size() > max_lines) {
        lines.resize(max_lines);
        cut = true;
    }
    for (std::string& line : lines)
        line = elide(text, line, size, 0, width);
    if (cut && !lines.empty()) lines.back() = elide(text, lines.back() + " …", size, 0, width);
    return lines;
}

ui::Rect place_image(int width, int height, ui::Rect area, bool fit) {
    const float w = static_cast<float>(std::max(1, width));
    const float h = static_cast<float>(std::max(1, height));
    float shown_w = 0, shown_h = 0;
    if (fit) {
        const float scale = std::min(area.width / w, area.height / h);
        shown_w = w * scale;
        shown_h = h * scale;
    } else {
        shown_w = std::min(w, area.width);
        shown_h = std::min(h, area.height);
    }
    return {area.x + (area.width - shown_w) / 2, area.y + (area.height - shown_h) / 2, shown_w,
            shown_h};
}

}  // namespace remote::view
