/*
 * Builds reply objects: replyHead opens one with a status and an optional cookie, and errorReply
 * adds the message and closes it.
 */
#include "server/Replies.h"

namespace kobu {

JsonObjectText replyHead(std::string_view status, const std::optional<std::string>& cookie) {
    JsonObjectText reply;
    reply.addString("status", status);
    // An absent cookie leaves the member out entirely.
    if (cookie) {
        reply.addString("cookie", *cookie);
    }
    return reply;
}

std::string errorReply(std::string_view message, const std::optional<std::string>& cookie) {
    JsonObjectText reply = replyHead("error", cookie);
    reply.addString("message", message);
    return std::move(reply).finish();
}

}  // namespace kobu
