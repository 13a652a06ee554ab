// RTSP methods over a real connection: the replies of every method in each reachable state,
// DESCRIBE's choices, requests that get no reply, and the QuickTime probe.
#include <gtest/gtest.h>

#include <string>

#include "support/rtsp_client.h"
#include "support/server_fixture.h"

namespace zmr_test {
namespace {

// An array rather than a pointer, so that sizeof gives its length, one more than the text because
// of the closing NUL. The text is 85 bytes, and the body it announces adds 1024.
constexpr char probe_header[] =
    "OPTIONS * RTSP/1.0\r\nContent-Type: application/x-random-data\r\nContent-Length: 1024\r\n\r\n";

// Every test starts with a connected, idle client and a server with two channels. Tests that need
// the opened state send DESCRIBE first, and those that need a fresh state connect again.
class Methods : public rtsp_fixture {
protected:
    void SetUp() override {
        // A fatal failure in the steps below keeps the test body from running, so tests may rely
        // on the server and the connection.
        server_fixture::SetUp();
        // Value-initialised, so everything but the name is zero: this is the channel without
        // tracks that DESCRIBE answers with 503.
        zmr_rtsp_ch_params_t empty{};
        empty.name = const_cast<char *>("/empty");
        // The order matters: an unknown path is answered with the first channel, and
        // DescribeChoices expects that to be /live.
        ASSERT_EQ(start({h264_channel("/live"), empty}), 0);
        ASSERT_TRUE(rtsp.connect(port));
    }
};

// `allow` is either empty or ends in ", ", because TEARDOWN is appended directly: "DESCRIBE, "
// gives "Allow: DESCRIBE, TEARDOWN". The <id> is literal text, so a reply must have its session id
// masked before it is compared.
std::string not_valid(int cseq, const std::string &allow) {
    return "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: " + std::to_string(cseq) +
           "\r\nSession: <id>\r\nAllow: " + allow + "TEARDOWN\r\n\r\n";
}

// Unlike the 455 reply, this one has no Allow line, but it still carries the session id.
std::string not_implemented(int cseq) {
    return "RTSP/1.0 501 Not Implemented\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: <id>\r\n\r\n";
}

// Compared as exact text, so the order of the methods counts too. It must stay above
// options_reply, which is built from it during initialisation in order of definition.
const std::string public_methods = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";
// Fixed to CSeq 7, so a request compared with it must be sent with that number. There is no
// Session line in it.
const std::string options_reply = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: " + public_methods + "\r\n\r\n";

struct state_case {
    const char *name;
    bool opened;  // after a DESCRIBE
    std::string method;
    std::string path;
    std::string expected;  // "" means: starts with 200 OK
};

// Each method in the idle and opened states; the prepared and playing states are covered
// with SETUP.
TEST_F(Methods, RepliesFollowTheConnectionState) {
    // The Allow list tells the states apart: an idle connection offers DESCRIBE, an opened one
    // SETUP. Methods the server does not implement get 501 in either state, and a SETUP for an
    // absent track gets 400 without a Session line.
    const state_case cases[] = {
        {"options idle", false, "OPTIONS", "/live", options_reply},
        {"setup idle", false, "SETUP", "/live/trackID=0", not_valid(7, "DESCRIBE, ")},
        {"play idle", false, "PLAY", "/live", not_valid(7, "DESCRIBE, ")},
        {"get_parameter without host", false, "GET_PARAMETER", "/live", not_valid(7, "DESCRIBE, ")},
        {"set_parameter without host", false, "SET_PARAMETER", "/live", not_valid(7, "DESCRIBE, ")},
        {"pause idle", false, "PAUSE", "/live", not_valid(7, "DESCRIBE, ")},
        {"unknown method", false, "ANNOUNCE", "/live", not_implemented(7)},
        {"options opened", true, "OPTIONS", "/live", options_reply},
        {"describe opened", true, "DESCRIBE", "/live", ""},
        {"setup of a track the stream lacks", true, "SETUP", "/live/audioback", "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n\r\n"},
        {"play opened", true, "PLAY", "/live", not_valid(7, "SETUP, ")},
        {"pause opened", true, "PAUSE", "/live", not_valid(7, "SETUP, ")},
        {"record opened", true, "RECORD", "/live", not_implemented(7)},
    };
    // Each case connects anew, so the state one case leaves behind cannot decide the reply of the
    // next.
    for (const state_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtsp.connect(port));
        if (c.opened) describe();
        const std::string reply = ask(c.method, c.path, 7);
        // A DESCRIBE reply goes on with headers and a description, so only its start is checked;
        // rfind with position 0 is a "starts with" test.
        if (c.expected.empty())
            EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << reply;
        else
            EXPECT_EQ(reply, c.expected);
    }
}

TEST_F(Methods, TeardownAnswersInEveryStateAndEndsTheConnection) {
    // The connection ends with each TEARDOWN, hence a new one for each state.
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened" : "idle");
        ASSERT_TRUE(rtsp.connect(port));
        if (opened) describe();
        EXPECT_EQ(ask("TEARDOWN", "/live", 9), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: <id>\r\n\r\n");
        EXPECT_TRUE(rtsp.closed_within(2s));
    }
}

TEST_F(Methods, OneConnectionKeepsOneSessionId) {
    // Both requests are refused in the idle state, but a 455 reply carries the session id as well,
    // so no SETUP has to succeed to compare two of them.
    std::string first, second;
    mask_session(*rtsp.exchange("PLAY " + url("/live") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"), &first);
    mask_session(*rtsp.exchange("SETUP " + url("/live") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n"), &second);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST_F(Methods, DescribeAnswersWithTheChannelDescription) {
    const auto reply = rtsp.exchange("DESCRIBE " + url("/live") + " RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n\r\n");
    ASSERT_TRUE(reply);
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Type: application/sdp\r\n"
                             "Content-Base: rtsp://127.0.0.1:" + std::to_string(port) + "/live\r\nContent-Length: ";
    ASSERT_EQ(reply->rfind(head, 0), 0u) << *reply;
    // The body begins after the four bytes of the blank line.
    const size_t body = reply->find("\r\n\r\n") + 4;
    // `head` ends right after "Content-Length: ", so its size is the offset of the number, which
    // runs to the next line end and must equal the count of bytes after the blank line.
    EXPECT_EQ(std::to_string(reply->size() - body), reply->substr(head.size(), reply->find("\r\n", head.size()) - head.size()));
    EXPECT_EQ(reply->compare(body, 9, "v=0\r\no=- "), 0) << reply->substr(body);
    EXPECT_NE(reply->find("IN IP4 127.0.0.1\r\ns= RTSP server\r\n", body), std::string::npos) << reply->substr(body);
    EXPECT_TRUE(log->wait_for("URL '/live'", 2s));
}

TEST_F(Methods, DescribeChoices) {
    struct describe_case {
        const char *name;
        std::string request;
        std::string expected_start;
    };
    // The spaces after "Require:" are deliberate: the Unsupported line must return the value
    // without them.
    const describe_case cases[] = {
        {"unknown path selects the first channel", "DESCRIBE " + url("/nothing") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 4\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1:" +
             std::to_string(port) + "/live\r\n"},
        {"no rtsp url", "DESCRIBE /live RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/1.0 404 Not Found\r\nCSeq: 4\r\n\r\n"},
        {"channel without tracks", "DESCRIBE " + url("/empty") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         "RTSP/1.0 503 Service Unavailable\r\nCSeq: 4\r\n\r\n"},
        {"backchannel not enabled",
         "DESCRIBE " + url("/live") + " RTSP/1.0\r\nCSeq: 4\r\nRequire:   www.onvif.org/ver20/backchannel\r\n\r\n",
         "RTSP/1.0 551 Option not supported\r\nCSeq: 4\r\nUnsupported: www.onvif.org/ver20/backchannel\r\n\r\n"},
    };
    for (const describe_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtsp.connect(port));
        const auto reply = rtsp.exchange(c.request);
        ASSERT_TRUE(reply);
        // substr stops at the end of a shorter reply, which then fails the comparison instead of
        // throwing.
        EXPECT_EQ(reply->substr(0, c.expected_start.size()), c.expected_start);
    }
    // After a 503 the connection is idle again: SETUP is not valid there.
    ASSERT_TRUE(rtsp.connect(port));
    // Both requests use one connection, since the state the first leaves behind is what the second
    // checks.
    EXPECT_EQ(ask("DESCRIBE", "/empty", 5), "RTSP/1.0 503 Service Unavailable\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(ask("SETUP", "/empty/trackID=0", 6), not_valid(6, "DESCRIBE, "));
}

// Texts that are not requests get no reply; the connection goes on serving.
TEST_F(Methods, UnansweredTextsLeaveTheConnectionServing) {
    const std::string texts[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
    };
    // The texts and the OPTIONS after them share one connection, which shows that neither text
    // closed it.
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(rtsp.send(t));
        EXPECT_TRUE(rtsp.silent_for(300ms));
    }
    EXPECT_EQ(ask("OPTIONS", "/live", 7), options_reply);
}

// CSeq is read like atoi: one sign, then digits; anything else counts as 0.
TEST_F(Methods, CseqIsReadLikeAtoi) {
    // In "--7" the second sign is no digit, so the number ends before it starts and gives 0; in "
    // 12abc" the blanks are skipped and reading stops at the "a". "+8" comes back as 8 because the
    // number is echoed, not the text.
    const std::pair<std::string, std::string> cases[] = {
        {"-5", "-5"}, {"+8", "8"}, {"--7", "0"}, {"+-5", "0"}, {"x", "0"}, {"  12abc", "12"},
    };
    for (const auto &[sent, echoed] : cases) {
        SCOPED_TRACE(sent);
        const auto reply = rtsp.exchange("OPTIONS " + url("/live") + " RTSP/1.0\r\nCSeq: " + sent + "\r\n\r\n");
        ASSERT_TRUE(reply);
        // Cutting before the Public line makes the comparison exact, so an echo of "12abc" would
        // not pass for "12".
        EXPECT_EQ(reply->substr(0, reply->find("\r\nPublic")), "RTSP/1.0 200 OK\r\nCSeq: " + echoed);
    }
}

TEST_F(Methods, FirstDynamicRateSetupIsPrecededByTheProbe) {
    // SETUP is refused on an idle connection, so the stream is described first.
    describe();
    const std::string setup = "SETUP " + url("/live/trackID=0") +
                              " RTSP/1.0\r\nCSeq: 2\r\nx-dynamic-rate: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    // The first message to arrive after the SETUP is the server's own OPTIONS request; the reply
    // to SETUP is read separately below.
    const auto probe = rtsp.exchange(setup);
    ASSERT_TRUE(probe);
    // 85 bytes of header and 1024 of body.
    ASSERT_EQ(probe->size(), 1109u);
    EXPECT_EQ(probe->substr(0, sizeof probe_header - 1), probe_header);
    const auto reply = rtsp.read_message();
    ASSERT_TRUE(reply);
    EXPECT_EQ(mask_session(*reply),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: <id>;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    // The client's answer to the probe is ignored, and the probe is not sent twice.
    ASSERT_TRUE(rtsp.send("RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n"));
    // exchange returns the next message, so getting the SETUP reply here shows that neither a
    // second probe nor an answer to the client's 200 came before it.
    const auto again = rtsp.exchange("SETUP " + url("/live/trackID=1") +
                                     " RTSP/1.0\r\nCSeq: 3\r\nx-dynamic-rate: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(mask_session(*again),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: <id>;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
}

TEST_F(Methods, CredentialsNeverReachTheLog) {
    // "Basic dXNlcjpzM2NyM3Q=" is user:s3cr3t.
    stderr_capture err;
    const std::string reply = ask("DESCRIBE", "/live", 11, "Authorization: Basic dXNlcjpzM2NyM3Q=\r\n");
    ASSERT_EQ(reply.rfind("RTSP/1.0 200 OK", 0), 0u);
    // The lower-case header name and the other scheme check that masking depends on neither.
    EXPECT_EQ(ask("OPTIONS", "/live", 12, "authorization: Digest username=\"user\", response=\"0123abcd\"\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 12\r\nPublic: " + public_methods + "\r\n\r\n");
    // The connection and the server are ended before the output is read, so what they write while
    // closing is searched too.
    rtsp.close();
    stop();
    const std::string logged = log->text() + err.text();
    // The masked forms must be present, otherwise the search for secrets below would also pass if
    // the requests had not been traced.
    EXPECT_NE(logged.find("Authorization: Basic ***"), std::string::npos) << logged;
    EXPECT_NE(logged.find("authorization: Digest ***"), std::string::npos);
    // The encoded secret is given without its final "=", so it is found with or without the
    // padding.
    for (const char *secret : {"dXNlcjpzM2NyM3Q", "s3cr3t", "0123abcd", "username="}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace zmr_test
