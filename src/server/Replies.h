#pragma once
// The one way every reply is written: "status" first, then the request's cookie when it
// has one, then what the action adds. Any thread.

#include "platform/JsonText.h"

#include <optional>
#include <string>
#include <string_view>

namespace kobu {

// {"status":STATUS[,"cookie":COOKIE] — members follow; finish() closes it.
JsonObjectText replyHead(std::string_view status, const std::optional<std::string>& cookie);

// {"status":"error"[,"cookie":COOKIE],"message":MESSAGE}
std::string errorReply(std::string_view message, const std::optional<std::string>& cookie = std::nullopt);

}  // namespace kobu
