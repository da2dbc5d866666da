// The message envelope and dispatch, against a real daemon process over TCP.

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

namespace kobu {
namespace {

using test::DaemonProcess;

// One request/reply pair. The name only labels a failure, the request goes out as one frame, and
// the reply must match byte for byte.
struct EnvelopeCase {
    const char* name;
    std::string request;
    std::string reply;
};

// Expected whole replies for the refusals that several rows share. A row expecting one of these
// fails on any change to the error's code or wording.
const std::string versionError =
    R"({"status":"error","message":"[KOBU2036]: The installed ZEF KOBU tools are outdated. Please update to the latest version."})";
const std::string actionError =
    R"({"status":"error","message":"[KOBU2207]: Missing action field or action field is not a string in JSON message received from client"})";
const std::string cookieError =
    R"({"status":"error","message":"[KOBU2217]: Missing or invalid cookie in checkCookie JSON message received from client"})";
const std::string cancelCookieError =
    R"({"status":"error","message":"[KOBU2327]: Missing or invalid cookie in cancel JSON message received from client"})";
const std::string unknownActionError =
    R"({"status":"error","message":"[KOBU2218]: Unknown action in JSON message received from client"})";

// Row order matters because all rows share one connection. Member names match in any case, but the
// action's value does not ("CheckCookie" is unknown). Of two "action" members, the first wins, and
// text after the closing brace is ignored. A non-object gets the missing-action error. Versions 1,
// 2, 1.9 and -5 pass, while 0, 3, 1e20 and the string "2" fail. The version check runs before both
// the cancel cookie check and the action check. An action spelled like one of the internal marker
// names gets an error with an empty message.
const EnvelopeCase envelopeCases[] = {
    {"checkCookie", R"({"action":"checkCookie","cookie":"c1"})", R"({"status":"ok","cookie":"c1"})"},
    {"memberNamesIgnoreCase", R"({"ACTION":"checkCookie","CoOkIe":"c2","CLIENTID":"3"})",
     R"({"status":"ok","cookie":"c2"})"},
    {"cookieEscapedAsJson", R"({"action":"checkCookie","cookie":"q\"u\\o\ne\u00e9"})",
     R"({"status":"ok","cookie":"q\"u\\o\ne)" "\xc3\xa9" R"("})"},
    {"emptyCookie", R"({"action":"checkCookie","cookie":""})", R"({"status":"ok","cookie":""})"},
    {"cookieNumber", R"({"action":"checkCookie","cookie":5})", cookieError},
    {"cookieNull", R"({"action":"checkCookie","cookie":null})", cookieError},
    {"cookieMissing", R"({"action":"checkCookie"})", cookieError},
    {"cancelNothingInFlight", R"({"action":"cancel","cookie":"c1"})", R"({"status":"ok","cancelled":false})"},
    {"cancelEmptyCookie", R"({"Action":"cancel","COOKIE":""})", R"({"status":"ok","cancelled":false})"},
    {"cancelCookieNumber", R"({"action":"cancel","cookie":5})", cancelCookieError},
    {"cancelCookieNull", R"({"action":"cancel","cookie":null})", cancelCookieError},
    {"cancelCookieMissing", R"({"action":"cancel"})", cancelCookieError},
    {"cancelVersionFirst", R"({"libProtoVer":3,"action":"cancel","cookie":"c1"})", versionError},
    {"actionMissing", R"({"cookie":"x"})", actionError},
    {"actionNotString", R"({"action":7,"cookie":"x"})", actionError},
    {"actionCaseMatters", R"({"action":"CheckCookie","cookie":"x"})", unknownActionError},
    {"unknownAction", R"({"action":"launch"})", unknownActionError},
    {"firstOfTwoActions", R"({"action":"checkCookie","action":"launch","cookie":"a"})",
     R"({"status":"ok","cookie":"a"})"},
    {"trailingText", R"({"action":"checkCookie","cookie":"t"} and more)", R"({"status":"ok","cookie":"t"})"},
    {"array", "[1,2]", actionError},
    {"number", "42", actionError},
    {"string", "\"checkCookie\"", actionError},
    {"version1", R"({"libProtoVer":1,"action":"checkCookie","cookie":"v"})", R"({"status":"ok","cookie":"v"})"},
    {"version2", R"({"libProtoVer":2,"action":"checkCookie","cookie":"v"})", R"({"status":"ok","cookie":"v"})"},
    {"version1point9", R"({"libProtoVer":1.9,"action":"checkCookie","cookie":"v"})", R"({"status":"ok","cookie":"v"})"},
    {"versionNegative", R"({"libProtoVer":-5,"action":"checkCookie","cookie":"v"})",
     R"({"status":"ok","cookie":"v"})"},
    {"version0", R"({"libProtoVer":0,"action":"checkCookie","cookie":"v"})", versionError},
    {"version3", R"({"libProtoVer":3,"action":"checkCookie","cookie":"v"})", versionError},
    {"versionString", R"({"libProtoVer":"2","action":"checkCookie","cookie":"v"})", versionError},
    {"versionHuge", R"({"libProtoVer":1e20,"action":"checkCookie","cookie":"v"})", versionError},
    {"versionBeatsUnknownAction", R"({"libProtoVer":3,"action":"launch"})", versionError},
    {"versionBeatsMissingAction", R"({"LIBPROTOVER":3})", versionError},
    {"actionNamedLikeVersionMarker", R"({"action":"libProtoVerUnsupported"})", R"({"status":"error","message":""})"},
    {"actionNamedLikeUserMarker", R"({"action":"userNotProvided"})", R"({"status":"error","message":""})"},
    {"actionNamedLikeActionMarker", R"({"action":"invalidActionField"})", R"({"status":"error","message":""})"},
    {"usernameIgnoredOutsideUserMode", R"({"username":"x","action":"checkCookie","cookie":"u"})",
     R"({"status":"ok","cookie":"u"})"},
};

// One daemon in server mode serves every Envelope test. It is created once per suite, so the tests
// share its log and must not count on a fresh process.
class Envelope : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon = new DaemonProcess({"--server"});
        ASSERT_TRUE(daemon->start());
    }
    // Deleting the DaemonProcess is what ends the process. Resetting the pointer keeps a later
    // suite from seeing a dangling one.
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
    }
    static DaemonProcess* daemon;
};

DaemonProcess* Envelope::daemon = nullptr;

TEST_F(Envelope, EveryCheckGivesItsReply) {
    // One connection for all cases: replies come back in order, one per message.
    auto client = test::LoopbackSocket::connectRetrying(daemon->port());
    ASSERT_TRUE(client.connected());
    for (const EnvelopeCase& c : envelopeCases) {
        ASSERT_TRUE(client.sendFrame(c.request)) << c.name;
        // value_or turns "nothing read" into a visible string, so a missing reply shows up as a
        // mismatch instead of throwing.
        EXPECT_EQ(client.readFrame().value_or("<no reply>"), c.reply) << c.name;
    }
}

TEST_F(Envelope, InvalidJsonGetsNoReplyAndTheConnectionGoesOn) {
    auto client = test::LoopbackSocket::connectRetrying(daemon->port());
    // The frame ends in the middle of an object. The daemon must drop it without replying and
    // still read the next frame on the same connection.
    ASSERT_TRUE(client.sendFrame("{\"action\":"));
    ASSERT_TRUE(client.sendFrame(R"({"action":"checkCookie","cookie":"after"})"));
    EXPECT_EQ(client.readFrame().value_or("<no reply>"), R"({"status":"ok","cookie":"after"})");
    // The client id was never read from the broken message, so the log line carries the default
    // -1.
    EXPECT_TRUE(daemon->waitForLogLine(
        R"("level":"error","pid":"\d+","client_id":"-1","message":"\[KOBU2206\]: Invalid JSON message received from client ")"));
}

TEST_F(Envelope, ClientIdentifierReachesTheLogLines) {
    // A client id that is a string is logged from its leading integer after spaces. Anything
    // unreadable or out of range becomes -1, and those cases also emit the default-id debug line.
    // An absent or non-string member gives -1 silently.
    struct Case {
        std::string clientId;  // JSON text of the member, empty for none
        std::string loggedId;
        bool defaultLine;
    };
    const Case cases[] = {
        {R"("12abc")", "12", false},
        {R"("  -77")", "-77", false},
        {R"("")", "-1", true},
        {R"("abc")", "-1", true},
        {R"("99999999999999999999")", "-1", true},
        {"", "-1", false},
        {"12", "-1", false},  // not a string: counted as absent
    };
    const std::string defaultLine = "No client ID received from client, setting default";
    // Each case gets its own cookie (id1, id2, …), so the log line it waits for cannot be one left
    // by an earlier case.
    int cookie = 0;
    for (const Case& c : cases) {
        // Counting before and after the exchange isolates this message's default-id line from
        // lines the shared daemon wrote earlier.
        const std::size_t defaultLinesBefore = daemon->countLogLines(defaultLine);
        const std::string cookieText = "id" + std::to_string(++cookie);
        // An empty clientId means the member is left out entirely, so the message starts straight
        // at "action".
        const std::string member = c.clientId.empty() ? "" : "\"clientId\":" + c.clientId + ",";
        ASSERT_EQ(daemon->exchange("{" + member + R"("action":"checkCookie","cookie":")" + cookieText + "\"}"),
                  R"({"status":"ok","cookie":")" + cookieText + "\"}");
        // The reply line names the outcome; the cookie tells the cases apart by order.
        EXPECT_TRUE(daemon->waitForLogLine(
            "\"client_id\":\"" + c.loggedId +
            R"(","message":"Daemon: daemonMessageHandler: immediate reply for: checkCookie bytes written: )" +
            std::to_string(4 + 27 + cookieText.size()) + " \""))
            << c.clientId;
        const std::size_t defaultLinesAfter = daemon->countLogLines(
            R"("level":"debug","pid":"\d+","client_id":"-1","message":"ProxyServer::daemonMessageHandler No client ID received from client, setting default ")");
        // Each case must add exactly one default line or none, depending on its defaultLine flag.
        EXPECT_EQ(defaultLinesAfter - defaultLinesBefore, c.defaultLine ? 1u : 0u) << c.clientId;
    }
}

TEST_F(Envelope, VersionFailureIsLoggedWithTheClientIdentifier) {
    // The reply carries no client id, but the log line does. The log also shows the version 3.7
    // truncated to 3.
    ASSERT_EQ(daemon->exchange(R"({"clientId":"5","libProtoVer":3.7,"action":"checkCookie"})"), versionError);
    EXPECT_TRUE(daemon->waitForLogLine(
        R"("level":"error","pid":"\d+","client_id":"5","message":"\[KOBU2036\]: The installed ZEF KOBU tools are outdated. Please update to the latest version. libProtoVer: 3 ")"));
}

// Text a reply echoes (a cookie, a user name) that is not UTF-8 comes back with each
// ill-formed sequence replaced by U+FFFD, one for each maximal subpart, so that every reply
// is UTF-8 JSON. The messages carry the bytes raw: JSON escapes cannot spell them.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string mended;
};
// The replacement character's bytes as they appear inside a reply.
const std::string replacement = "\xef\xbf\xbd";
// The expected count of replacement characters follows the maximal-subpart rule from the comment
// above. A truncated sequence right before an escaped quote becomes one replacement, and the
// escape is kept intact. A sequence cut off at the string's end also yields one replacement.
const Utf8Case utf8Cases[] = {
    {"valid", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"},
    {"rawFF", "a\xff" "b", "a" + replacement + "b"},
    {"overlongSlash", "a\xc0\xaf" "b", "a" + replacement + replacement + "b"},
    {"rawSurrogate", "a\xed\xa0\x80" "b", "a" + replacement + replacement + replacement + "b"},
    {"loneContinuation", "\x80", replacement},
    {"truncatedThenQuoteEscape", "\xe2\x82\\\"", replacement + "\\\""},
    {"aboveUnicode", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},
    {"truncatedAtEnd", "ok\xf0\x9f\x98", "ok" + replacement},
};

// The same message, short or padded past the size from which only its envelope is parsed.
std::string sized(const std::string& members, bool large) {
    // With large set, a 5000-character "body" member goes first, pushing the message past the
    // envelope-only size while the tested members keep their own text. The short form just wraps
    // the members in braces.
    return large ? R"({"body":")" + std::string(5000, 'p') + "\"," + members + "}" : "{" + members + "}";
}

TEST_F(Envelope, EchoedTextThatIsNotUtf8ComesBackMended) {
    // All 16 case-and-size combinations reuse one connection, so every request must be answered
    // for the reads to stay in step.
    auto client = test::LoopbackSocket::connectRetrying(daemon->port());
    for (const bool large : {false, true}) {
        for (const Utf8Case& c : utf8Cases) {
            SCOPED_TRACE(std::string(c.name) + (large ? " large" : " short"));
            const std::string cookie = R"("cookie":")" + c.bytes + "\"";
            const std::string echoed = R"("cookie":")" + c.mended + "\"";
            ASSERT_TRUE(client.sendFrame(sized(R"("action":"checkCookie",)" + cookie, large)));
            // checkCookie replies with nothing but the cookie, so the whole reply can be compared.
            EXPECT_EQ(client.readFrame().value_or("<no reply>"), "{\"status\":\"ok\"," + echoed + "}");
            ASSERT_TRUE(client.sendFrame(sized(R"("action":"status",)" + cookie, large)));
            // Only the tail of a status reply is fixed, so just the echoed cookie at its end is
            // checked.
            EXPECT_TRUE(client.readFrame().value_or("<no reply>").ends_with("," + echoed + "}"));
            // A cloud request refused before it is sent: its path is not one.
            ASSERT_TRUE(client.sendFrame(sized(R"("action":"cloudRequest","path":"x",)" + cookie, large)));
            // The refusal puts the echoed cookie between the status and the message. Only the
            // error code's prefix is checked, not its full text.
            EXPECT_TRUE(client.readFrame().value_or("<no reply>").starts_with(
                "{\"status\":\"error\"," + echoed + R"(,"message":"[KOBU2316]: )"));
        }
    }
}

// What "not JSON" means to the daemon's JSON reader, as the protocol page lists it: what
// it refuses (no reply) and what it accepts that strict JSON does not (a reply). Each row
// is a message whose first '{' is followed by the members; it goes short and, behind a
// long first member, past the size from which only the envelope is parsed.
struct ReaderCase {
    const char* name;
    std::string message;
    bool accepted;
};
// The object is left open after a trailing comma, so each row adds its own member and the closing
// brace.
const std::string plainStart = R"({"action":"checkCookie","cookie":"c",)";
// The flag says whether the daemon answers. The last two rows bound the nesting depth: 999 arrays
// inside the object are accepted and 1000 are refused.
const ReaderCase readerCases[] = {
    {"leadingZeros", plainStart + R"("n":007})", true},
    {"negativeLeadingZero", plainStart + R"("n":-01})", true},
    {"pointWithoutDigits", plainStart + R"("n":2.})", true},
    {"pointBeforeExponent", plainStart + R"("n":1.e3})", true},
    {"hugeExponent", plainStart + R"("n":1e99999})", true},
    {"rawTabInString", plainStart + "\"s\":\"a\tb\"}", true},
    {"rawNewlineInString", plainStart + "\"s\":\"a\nb\"}", true},
    {"rawControlInString", plainStart + "\"s\":\"a\x01" "b\"}", true},
    {"formFeedAsSpace", "{\f\"action\":\f\"checkCookie\",\"cookie\":\"c\"}", true},
    {"verticalTabAsSpace", "{\v\"action\":\"checkCookie\",\"cookie\":\"c\"}", true},
    {"controlByteAsSpace", "{\x01\"action\":\"checkCookie\",\"cookie\":\"c\"}", true},
    {"bytesThatAreNotUtf8", plainStart + "\"s\":\"\xff\xc0\xaf\"}", true},
    {"escapedNul", plainStart + R"("s":"a\u0000b"})", true},
    {"textAfterTheValue", plainStart + R"("n":1} trailing words)", true},
    {"plusSign", plainStart + R"("n":+1})", false},
    {"pointFirst", plainStart + R"("n":.5})", false},
    {"hexNumber", plainStart + R"("n":0x10})", false},
    {"bareMinus", plainStart + R"("n":-})", false},
    {"notANumber", plainStart + R"("n":NaN})", false},
    {"infinity", plainStart + R"("n":Infinity})", false},
    {"trailingComma", plainStart + R"("n":1,})", false},
    {"singleQuotes", plainStart + R"('n':1})", false},
    {"comment", plainStart + R"(/* c */ "n":1})", false},
    {"lineComment", plainStart + "// c\n\"n\":1}", false},
    {"unknownEscape", plainStart + R"("s":"\x41"})", false},
    {"loneSurrogateEscape", plainStart + R"("s":"\ud800"})", false},
    {"reversedSurrogateEscapes", plainStart + R"("s":"\udc00\ud800"})", false},
    {"misspeltLiteral", plainStart + R"("b":tru})", false},
    {"unclosedObject", plainStart + R"("n":1)", false},
    {"missingComma", plainStart + R"("n":1 "m":2})", false},
    {"nestedPastTheLimit", plainStart + "\"d\":" + std::string(1000, '[') + std::string(1000, ']') + "}", false},
    {"nestedToTheLimit", plainStart + "\"d\":" + std::string(999, '[') + std::string(999, ']') + "}", true},
};

TEST_F(Envelope, TheJsonReaderRefusesAndAcceptsAsTheProtocolPageSays) {
    auto client = test::LoopbackSocket::connectRetrying(daemon->port());
    for (const bool large : {false, true}) {
        for (const ReaderCase& c : readerCases) {
            SCOPED_TRACE(std::string(c.name) + (large ? " large" : " short"));
            const std::string message =
                large ? R"({"pad":")" + std::string(5000, 'p') + "\"," + c.message.substr(1) : c.message;
            ASSERT_TRUE(client.sendFrame(message));
            // A refused message has no reply: the next reply is the next message's.
            ASSERT_TRUE(client.sendFrame(R"({"action":"checkCookie","cookie":"next"})"));
            if (c.accepted) {
                // Every accepted row carries cookie "c" in plainStart or its own text, so its
                // reply is known exactly.
                EXPECT_EQ(client.readFrame().value_or("<no reply>"), R"({"status":"ok","cookie":"c"})");
            }
            EXPECT_EQ(client.readFrame().value_or("<no reply>"), R"({"status":"ok","cookie":"next"})");
        }
    }
}

// In user mode, a missing, empty or non-string username gets this reply, and no user is attached.
const std::string noUserError =
    R"({"status":"error","message":"Username not provided by client. KOBU Daemon runs in user mode"})";

// The refusal names the user already attached, not the one who asked.
std::string attachedError(const std::string& user) {
    return R"({"status":"error","message":"[KOBU2148] KOBU Daemon is already attached to a user: )" + user + "\"}";
}

TEST(UserMode, FirstUserAttachesAndOthersAreRefused) {
    // Each user-mode test starts its own daemon, because attaching a user changes state that later
    // tests would otherwise see.
    DaemonProcess daemon({"--user-mode"});
    ASSERT_TRUE(daemon.start());
    // The steps depend on order: alice attaches at "firstUser", and every later step is judged
    // against her. "USERNAME" is matched as a member name, but "Alice" is not the same user. The
    // user check runs before the version check.
    const EnvelopeCase steps[] = {
        {"noUser", R"({"action":"checkCookie","cookie":"1"})", noUserError},
        {"emptyUser", R"({"username":"","action":"checkCookie","cookie":"1"})", noUserError},
        {"userNotString", R"({"username":7,"action":"checkCookie","cookie":"1"})", noUserError},
        {"firstUser", R"({"username":"alice","action":"checkCookie","cookie":"2"})", R"({"status":"ok","cookie":"2"})"},
        {"otherUser", R"({"username":"bob","action":"checkCookie","cookie":"3"})", attachedError("alice")},
        {"otherCase", R"({"USERNAME":"Alice","action":"checkCookie","cookie":"4"})", attachedError("alice")},
        {"sameUser", R"({"Username":"alice","action":"checkCookie","cookie":"5"})", R"({"status":"ok","cookie":"5"})"},
        {"userBeatsVersion", R"({"username":"bob","libProtoVer":3})", attachedError("alice")},
    };
    auto client = test::LoopbackSocket::connectRetrying(daemon.port());
    for (const EnvelopeCase& step : steps) {
        ASSERT_TRUE(client.sendFrame(step.request)) << step.name;
        EXPECT_EQ(client.readFrame().value_or("<no reply>"), step.reply) << step.name;
    }
}

TEST(UserMode, AttachesEvenWhenTheVersionFails) {
    DaemonProcess daemon({"--user-mode"});
    ASSERT_TRUE(daemon.start());
    // Even though the version check fails, carol is already attached by the time the reply comes
    // back.
    EXPECT_EQ(daemon.exchange(R"({"username":"carol","libProtoVer":3,"action":"checkCookie","cookie":"1"})"),
              versionError);
    // dave is refused because carol is attached, which proves the failed message still attached
    // her.
    EXPECT_EQ(daemon.exchange(R"({"username":"dave","action":"checkCookie","cookie":"2"})"), attachedError("carol"));
    EXPECT_EQ(daemon.exchange(R"({"username":"carol","action":"checkCookie","cookie":"3"})"),
              R"({"status":"ok","cookie":"3"})");
}

// The attached user is echoed in refusals and in "status": mended like a cookie.
TEST(UserMode, AttachedUserThatIsNotUtf8IsEchoedMended) {
    DaemonProcess daemon({"--user-mode"});
    ASSERT_TRUE(daemon.start());
    // The username holds a raw ill-formed byte. Attaching still succeeds, and the cookie is echoed
    // normally.
    EXPECT_EQ(daemon.exchange("{\"username\":\"al\xffice\",\"action\":\"checkCookie\",\"cookie\":\"1\"}"),
              R"({"status":"ok","cookie":"1"})");
    EXPECT_EQ(daemon.exchange(R"({"username":"bob","action":"checkCookie","cookie":"2"})"),
              attachedError("al" + replacement + "ice"));
    // Sending the same raw bytes again counts as the attached user. The status reply then shows
    // the name with the replacement character, between commas.
    EXPECT_NE(daemon.exchange("{\"username\":\"al\xffice\",\"action\":\"status\"}")
                  .value_or("")
                  .find(",\"attachedUser\":\"al" + replacement + "ice\","),
              std::string::npos);
}

}  // namespace
}  // namespace kobu
