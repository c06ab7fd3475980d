// What the SSH library says on the calling thread. It reports some things only through its log:
// why a key file did not decode, and the channel limits a server announced. Its log settings
// belong to each thread, so a session worker listens to its own calls only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace remote {

// Routes the library's log on this thread here (nothing is printed). `detailed` also takes the
// protocol-level messages, which carry the channel limits; keep it to the steps that need it.
void listen_to_library_log(bool detailed = false);

// The last warning or error the library logged on this thread since the last clear.
const std::string& last_library_warning();
void clear_library_warning();

// The largest packet the server accepts on the channel it last confirmed on this thread, when
// the library said so.
std::optional<std::uint32_t> last_channel_max_packet();

}  // namespace remote
