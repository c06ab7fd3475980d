// The JSON form of actions and operations, externally tagged: a variant without fields is the
// string of its name ("ShowConnections"); one with fields is an object whose only member is named
// after the variant and holds the fields in their declared order. Written compact.
//
// Reading takes the fields in any order or as an array in the declared order, ignores unknown
// members, and turns every malformed payload into a text naming the problem and what was expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actions/remote_action.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace remote {

inline constexpr std::string_view remote_action_kind = "remote.action";
inline constexpr std::string_view remote_operation_kind = "remote.operation";

json::Value encode_action_value(const RemoteAction& action);
std::string encode_action(const RemoteAction& action);
Result<RemoteAction> decode_action(std::string_view json);

std::string encode_operation(const RemoteOperation& operation);
// Nothing when `kind` is not "remote.operation" (not ours to read); otherwise the operation or
// the reader's error text.
std::optional<Result<RemoteOperation>> decode_operation(std::string_view kind,
                                                        std::string_view json);
Result<RemoteOperation> decode_operation(std::string_view json);

}  // namespace remote
