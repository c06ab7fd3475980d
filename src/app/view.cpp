/*
 * Turns a connection profile into the short texts shown for it, and works out line breaks and
 * picture rectangles. The functions keep no state between calls, so they can run in any order; the
 * one thing written back to a caller is the pan that place_picture clamps. Texts are cut through
 * boundaries, which target_text, elide and wrap_text share so that a UTF-8 character is not split.
 * wrap_text hands its last line to elide when text is left over, and place_picture leaves the
 * fitted case to fit_image.
 */
#include "app/view.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/unicode.hpp"

namespace remote::view {

namespace {

// Byte offsets where characters start, and the end.
std::vector<std::size_t> boundaries(std::string_view text) {
    // One entry per character plus the end, so the character count is size() - 1 and starts[n] is
    // the byte length of the first n characters. "aé" gives {0, 1, 3}; empty text gives {0}.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    }
    out.push_back(text.size());
    return out;
}

}  // namespace

std::string last_used_text(const ConnectionProfile& profile, std::int64_t now) {
    if (!profile.last_used_at) return profile.last_used;
    const std::int64_t at = *profile.last_used_at;
    const std::int64_t ago = now - at;
    if (ago < 60) return "just now";  // a clock set back counts as now
    // Tested before the calendar day, so 23:50 seen at 00:20 reads "30 min ago", not "yesterday".
    if (ago < 3600) return std::to_string(ago / 60) + " min ago";
    const auto local = [](std::int64_t seconds) {
        const auto when = static_cast<std::time_t>(seconds);
        std::tm parts{};
        (void)localtime_r(&when, &parts);
        return parts;
    };
    const std::tm then = local(at);
    const std::tm today = local(now);
    const auto same_day = [](const std::tm& a, const std::tm& b) {
        return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    };
    // Whole hours, rounded down: 2 h 59 min reads "2 h ago".
    if (same_day(then, today)) return std::to_string(ago / 3600) + " h ago";
    // Yesterday: the day that holds noon of the day before today.
    std::tm noon = today;
    noon.tm_hour = 12;
    noon.tm_min = noon.tm_sec = 0;
    // Lets mktime work out whether summer time applies at that noon.
    noon.tm_isdst = -1;
    // Starting from noon leaves slack for a clock change: a day of 23 or 25 hours moves the result
    // to 11:00 or 13:00, still on the day before. From midnight, an hour's shift could land on the
    // wrong date.
    const std::tm before = local(static_cast<std::int64_t>(std::mktime(&noon)) - 86400);
    if (same_day(then, before)) return "yesterday";
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string text = std::to_string(then.tm_mday) + " " + months[then.tm_mon];
    // tm_year counts from 1900. The year is added only when it differs from the current one.
    if (then.tm_year != today.tm_year) text += " " + std::to_string(then.tm_year + 1900);
    return text;
}

std::string_view presence_text(Presence presence) {
    switch (presence) {
        case Presence::Online:
            return "online";
        case Presence::Offline:
            return "offline";
        case Presence::Unknown:
            return "status unknown";
    }
    // Reached only by a value outside the enumerators.
    return "status unknown";
}

std::string target_text(const ConnectionProfile& profile) {
    if (profile.kind == ConnectionKind::Mavo) {
        // Twelve characters, not bytes: an id is ASCII, but a damaged one need not be.
        const auto starts = boundaries(profile.host);
        // The last entry is the end of the text, not a character. For a host of 20 ASCII
        // characters the cut is at starts[12]; for one of 8 it is at starts[8], the whole host.
        const std::size_t characters = starts.size() - 1;
        std::string shown =
            "Mavo device " + profile.host.substr(0, starts[std::min<std::size_t>(12, characters)]);
        if (characters > 12) shown += "…";
        return shown;
    }
    std::string target = profile.host;
    // Port 0 stands for no port to show.
    if (profile.port != 0) target += ":" + std::to_string(profile.port);
    if (profile.kind == ConnectionKind::Ssh && !profile.user.empty())
        return profile.user + "@" + target;
    return target;
}

std::string gateway_text(const ConnectionProfile& profile,
                         std::span<const ConnectionProfile> library) {
    if (profile.kind != ConnectionKind::Vnc || !profile.gateway) return {};
    const ConnectionProfile* gateway = find_gateway(library, *profile.gateway);
    // The profile may name a gateway that the library does not hold; the text is then empty.
    if (!gateway) return {};
    return "via " + (trim(gateway->name).empty() ? gateway->host : gateway->name);
}

std::string readiness_text(const ConnectionProfile& profile,
                           std::span<const ConnectionProfile> library) {
    const TransportReadiness readiness = profile_readiness(profile, library);
    if (readiness == TransportReadiness::Ready) return "ready to connect";
    // Field errors come before gateway errors. If neither check finds a problem, the general
    // message below is used.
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
    // With 5 saved and 5 connectable the last part is left out; with 3 connectable it is added.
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
        // Rounded up, so that low = middle always makes progress: with low 3 and high 4, rounding
        // down would try 3 forever.
        const std::size_t middle = (low + high + 1) / 2;
        if (text.measure_weighted(std::string(line.substr(0, starts[middle])) + "…", size,
                                  weight) <= width) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    // If no character fits, low is 0 and the ellipsis stands alone, even when it is wider than the
    // line.
    return std::string(line.substr(0, starts[low])) + "…";
}

std::vector<std::string> wrap_text(const ui::TextRenderer& text, std::string_view words, float size,
                                   float width, std::size_t max_lines) {
    const auto fits = [&](std::string_view line) {
        return text.measure(std::string(line), size) <= width;
    };
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t at = 0; at < words.size();) {
        std::size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        std::string_view word = words.substr(at, end - at);
        at = end + 1;
        // Repeated, leading and trailing spaces give empty words, so they collapse.
        if (word.empty()) continue;
        std::string candidate =
            current.empty() ? std::string(word) : current + " " + std::string(word);
        if (fits(candidate)) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) lines.push_back(std::exchange(current, {}));
        // A word wider than a line (a fingerprint, a long address) is broken between characters,
        // never cut: the longest start that fits goes on a line of its own, at least one
        // character however narrow the line.
        while (!word.empty() && !fits(word) && lines.size() <= max_lines) {
            const auto starts = boundaries(word);
            if (starts.size() < 3) break;  // one character (or bytes that start none)
            // The whole word is known not to fit, so the search stops one character short of it.
            // Starting at 1 makes sure each pass consumes something: a word of 10 characters is
            // searched from 1 to 9.
            std::size_t low = 1, high = starts.size() - 2;
            while (low < high) {
                const std::size_t middle = (low + high + 1) / 2;
                if (fits(word.substr(0, starts[middle])))
                    low = middle;
                else
                    high = middle - 1;
            }
            lines.emplace_back(word.substr(0, starts[low]));
            word = word.substr(starts[low]);
        }
        // The remainder stays open, so the next words can join it on the same line.
        current = std::string(word);
        // One line more than max_lines is enough to show below that text was left out.
        if (lines.size() > max_lines) break;  // the rest is cut anyway
    }
    if (!current.empty()) lines.push_back(std::move(current));
    // Every line fits but a single character wider than the line itself, which is shown anyway.
    const bool cut = lines.size() > max_lines;
    if (cut) lines.resize(max_lines);
    // The mark is appended first, so a last line with room to spare gets it too; elide then
    // shortens the line if it has become too wide.
    if (cut && !lines.empty()) lines.back() = elide(text, lines.back() + " …", size, 0, width);
    return lines;
}

ui::Rect fit_image(int width, int height, ui::Rect area) {
    const float w = static_cast<float>(std::max(1, width));
    const float h = static_cast<float>(std::max(1, height));
    // The smaller ratio keeps both sides inside: 1920 × 1080 in 960 × 960 gives 0.5, so 960 × 540
    // with 210 above and below.
    const float scale = std::min(area.width / w, area.height / h);
    const float shown_w = w * scale, shown_h = h * scale;
    return {area.x + (area.width - shown_w) / 2, area.y + (area.height - shown_h) / 2, shown_w,
            shown_h};
}

PicturePlacement place_picture(int width, int height, ui::Rect area, bool fit, float scale,
                               ui::Point& pan) {
    if (fit) {
        // Returning to 1:1 therefore starts at the picture's top left.
        pan = {0, 0};
        const ui::Rect shown = fit_image(width, height, area);
        return {shown, shown};
    }
    // Logical pixels per picture pixel: at scale 2, a width of 1920 takes 960. The lower bound
    // avoids dividing by zero.
    const float per_pixel = 1 / std::max(0.01f, scale);
    const float shown_w = static_cast<float>(std::max(1, width)) * per_pixel;
    const float shown_h = static_cast<float>(std::max(1, height)) * per_pixel;
    // One axis: centred when it fits, else the panned part, the pan kept within the picture.
    const auto axis = [](float start, float room, float size, float& offset) {
        if (size <= room) {
            offset = 0;
            return start + (room - size) / 2;
        }
        // The offset is a reference into pan, so the caller gets the clamped value back. With size
        // 960 and room 600, a pan of 500 becomes 360 and the picture's far edge meets the area's.
        offset = std::clamp(std::round(offset), 0.0f, size - room);
        return start - offset;
    };
    const float x = axis(area.x, area.width, shown_w, pan.x);
    const float y = axis(area.y, area.height, shown_h, pan.y);
    const ui::Rect dest{x, y, shown_w, shown_h};
    const float left = std::max(dest.x, area.x), top = std::max(dest.y, area.y);
    const float right = std::min(dest.right(), area.right());
    const float bottom = std::min(dest.bottom(), area.bottom());
    // Clamping at zero keeps a picture and area that do not overlap from giving a negative size.
    return {dest, {left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top)}};
}

}  // namespace remote::view
